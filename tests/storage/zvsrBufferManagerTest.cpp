// The block cache: sizing, the block index, LSNs, temporary storage, statistics and the cache operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvsrCacheFixture.h"
#include "zvsrTestTempStorage.h"

namespace {

constexpr int kMapped = 2;
constexpr int kAllocated = 1;

// ---- sizing
// ----------------------------------------------------------------------------------------------------------

TEST(BufferManagerSizingTest, MaxRAMIsClampedByAddressSpaceAndPhysicalMemory) {
  struct Case {
    uint64_t virtualMB, physMB;
    int32_t maxRAM;
    int32_t expectedMaxRAM;
    int32_t expectedMappedPagesPerClass;
  };
  const Case cases[] = {
      {4096, 16384, 5000, 1536, 1536 * 128},       // the 1536 MB clamp of a 4 GB space
      {4096, 1000, 5000, 800, 800 * 128},          // then 80% of physical memory
      {2048, 1250, 1000, 1000, 128000},            // mapped tier up to the space less 1024 MB
      {1100, 16384, 100, 100, 76 * 128},           // space less 1024 MB caps the mapped tier
      {1030, 16384, 100, 100, 16 * 128},           // but it gets at least 16 MB
      {131072, 65536, 100000, 52428, 52428 * 128}, // a large space: the clamp is the space less 1024 MB
  };
  for (const Case& c : cases) {
    TzvFakeMemoryStatus status(c.virtualMB, c.virtualMB, c.physMB, c.physMB);
    TzvBufferManager bm(u"/tmp");
    bm.SetMaxRAM(c.maxRAM);
    SCOPED_TRACE(c.virtualMB);
    EXPECT_EQ(bm.MaxRAM(), c.expectedMaxRAM);
    EXPECT_EQ(bm.MaxPages(TzvCacheBlockState::cbsMapped, 0), c.expectedMappedPagesPerClass);
    EXPECT_EQ(bm.MaxPages(TzvCacheBlockState::cbsMapped, 1), c.expectedMappedPagesPerClass);
    EXPECT_EQ(bm.MaxPages(TzvCacheBlockState::cbsAllocated, 0), 0);
    EXPECT_EQ(bm.MaxPages(TzvCacheBlockState::cbsAllocated, 1), 0);
    EXPECT_FALSE(bm.UseAllocated());
    EXPECT_EQ(bm.CacheIsColdCheckState(), TzvCacheBlockState::cbsMapped);
  }
}

TEST(BufferManagerSizingTest, SettingMaxRAMAgainResetsTheClassesToHalves) {
  TzvFakeMemoryStatus status(4096, 4096, 16384, 16384);
  TzvBufferManager bm(u"/tmp");
  bm.SetMaxRAM(100);
  bm.SetMaxPages(TzvCacheBlockState::cbsMapped, 0, bm.MaxPages(TzvCacheBlockState::cbsMapped, 0) - 500);
  bm.SetMaxPages(TzvCacheBlockState::cbsMapped, 1, bm.MaxPages(TzvCacheBlockState::cbsMapped, 1) + 500);
  bm.SetMaxRAM(100);
  EXPECT_EQ(bm.MaxPages(TzvCacheBlockState::cbsMapped, 0), bm.MaxPages(TzvCacheBlockState::cbsMapped, 1));
}

TEST(BufferManagerSizingTest, AvailableRAMKeepsReservesAndIsZeroWithoutStatus) {
  struct Case {
    uint64_t availVirtualMB, availPhysMB;
    int64_t expected;
  };
  // MaxRAM 10: 10 MB of unfilled mapped budget is held back from both figures.
  const Case cases[] = {
      {300, 4096, (300 - 10 - 256) * 1048576LL},
      {265, 4096, 0}, // less than 256 MB of address space left after the budget
      {4096, 50, (50 - 10 - 32) * 1048576LL},
      {4096, 40, 0},
  };
  for (const Case& c : cases) {
    TzvFakeMemoryStatus status(4096, c.availVirtualMB, 16384, c.availPhysMB);
    TzvBufferManager bm(u"/tmp");
    EXPECT_EQ(bm.AvailableRAM(), c.expected) << c.availVirtualMB << " " << c.availPhysMB;
  }
  TzvFakeMemoryStatus status(4096, 4096, 16384, 16384);
  TzvBufferManager bm(u"/tmp");
  TzvFakeMemoryStatus::Fail = true;
  EXPECT_EQ(bm.AvailableRAM(), 0);
}

// ---- the block index
// -------------------------------------------------------------------------------------------------

int ContainerCount(const TzvBaseFile* aFile) {
  int n = 0;
  for (TzvBlockContainer* c = aFile->fiBlockContainerList; c != nullptr; c = c->bcNext)
    ++n;
  return n;
}

TEST_F(CacheFixture, BlockIndexCountsAndFreesContainersExactly) {
  TzvMemoryBlockFile* f = NewTemporaryFile();
  Register(f);
  const TzvBlockNumber numbers[] = {1, 256, 65536, 16777216};
  const int containersAfterAdd[] = {3, 4, 6, 9};
  std::vector<TzvReadOnlyBlock*> blocks;
  fBM->Lock();
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(fBM->bmNewBlockObject(f, numbers[i], true));
    EXPECT_EQ(ContainerCount(f), containersAfterAdd[i]);
  }
  auto* top0 = static_cast<TzvBlockContainer*>(f->fiBlocks[0]);
  auto* mid00 = static_cast<TzvBlockContainer*>(top0->bcSlots[0].Container());
  EXPECT_EQ(top0->bcCount, 2);  // children for 0x00 and 0x01 (block 65536)
  EXPECT_EQ(mid00->bcCount, 2); // leaves of blocks 1 and 256
  EXPECT_EQ(static_cast<TzvBlockContainer*>(mid00->bcSlots[0].Container())->bcCount, 1);
  EXPECT_EQ(f->fiCachedBlockCount(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(fBM->bmFindBlock(f, numbers[i]), blocks[i]);
  EXPECT_EQ(fBM->bmFindBlock(f, 2), nullptr);
  EXPECT_NE(f->fiBlockZero, nullptr); // block 0 lives apart from the containers

  fBM->bmDropBlock(blocks[0]); // the leaf goes, its parent keeps block 256's leaf
  EXPECT_EQ(ContainerCount(f), 8);
  EXPECT_EQ(mid00->bcCount, 1);
  fBM->bmDropBlock(blocks[1]); // the leaf and its parent go
  EXPECT_EQ(ContainerCount(f), 6);
  EXPECT_EQ(top0->bcCount, 1);
  fBM->bmDropBlock(blocks[2]); // up to and including the level-1 container
  EXPECT_EQ(f->fiBlocks[0], nullptr);
  fBM->bmDropBlock(blocks[3]);
  EXPECT_EQ(ContainerCount(f), 0);
  EXPECT_EQ(f->fiBlocks[1], nullptr);
  EXPECT_EQ(f->fiCachedBlockCount(), 0u);
  fBM->Unlock();
}

// A leaf's entry packs the object and its image hint into one word: whatever the hint, the object comes back whole
// and no other object is taken for it; a hint within 8 GB of its object comes back as its page, any other (none, too
// far, not a user address) as the object's own page, which is only ever prefetched.
TEST(BlockMapEntryTest, AnEntryKeepsItsObjectWholeAndItsHintWithinReach) {
  constexpr uintptr_t page = 4096, reach = uintptr_t(1) << 21; // pages either way
  const uintptr_t top = TzvBlockSlot::bscObjectBits;           // the highest object address that fits
  const uintptr_t typical = 0x7F12345678C0, typicalPage = typical & ~(page - 1);
  struct Case {
    uintptr_t object, hint, expected;
  };
  const Case cases[] = {
      {0x40, 0x1000, 0x1000},
      {typical, 0x7F1200AB3000, 0x7F1200AB3000},
      {typical, typicalPage, typicalPage},                                       // its own page
      {typical, typicalPage + (reach - 1) * page, typicalPage + (reach - 1) * page}, // the farthest up
      {typical, typicalPage - reach * page, typicalPage - reach * page},         // the farthest down
      {typical, typicalPage + reach * page, typicalPage},                        // too far up
      {typical, typicalPage - (reach + 1) * page, typicalPage},                  // too far down
      {typical, 0x7F1200ABC123, 0x7F1200ABC000},                                 // inside a page: its start
      {typical, 0, typicalPage},                                                 // none
      {typical, 0xFFFFFFFFFFFFF000, typicalPage},                                // not a user address
      {top, 0x7FFFFFFFF000, 0x7FFFFFFFF000},                                     // every bit of both set
      {top, 0x7FFF00000000, 0x7FFF00000000},
      {0x40, 0x7FFFFFFFF000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.object << " " << c.hint);
    auto* object = reinterpret_cast<void*>(c.object);
    ASSERT_TRUE(TzvBlockSlot::Fits(object));
    const uintptr_t word = TzvBlockSlot::Pack(object, reinterpret_cast<const void*>(c.hint));
    EXPECT_FALSE(TzvReadOnlyBlock::IsCompact(word));
    EXPECT_EQ(TzvBlockSlot::ObjectOf(word), object);
    EXPECT_TRUE(TzvBlockSlot::Holds(word, object));
    EXPECT_FALSE(TzvBlockSlot::Holds(word, reinterpret_cast<void*>(c.object ^ 0x40)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(TzvBlockSlot::HintOf(word)), c.expected);
  }
  EXPECT_FALSE(TzvBlockSlot::Fits(reinterpret_cast<void*>(0x800000000000)));
  EXPECT_FALSE(TzvBlockSlot::Fits(reinterpret_cast<void*>(0x7F1234567890)));
  // A compact entry is told apart from any object and keeps its whole number.
  const uintptr_t compact = (uintptr_t(0xFFFFFFFFu) << 1) | 1;
  EXPECT_TRUE(TzvReadOnlyBlock::IsCompact(compact));
  EXPECT_EQ(TzvReadOnlyBlock::CompactNumber(compact), 0xFFFFFFFFu);
}

// ---- LSN
// ---------------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, NextLSNOnlyGrows) {
  const TzvLSN first = fBM->NextLSN();
  EXPECT_EQ(fBM->NextLSN(), first + 1);
  fBM->SetNextLSN(first - 100);
  EXPECT_EQ(fBM->NextLSN(), first + 2);
  fBM->SetNextLSN(5000);
  EXPECT_EQ(fBM->NextLSN(), 5001);
  EXPECT_EQ(fBM->CurrentLSN(), 5001);
}

// Four threads take LSNs at once while another raises the counter and a third holds the cache lock: every LSN is
// issued once, each thread's LSNs grow, and none waits for the cache lock.
TEST_F(CacheFixture, LSNsTakenByThreadsAtOnceAreDistinctAndNeedNotTheCacheLock) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  const TzvLSN start = fBM->CurrentLSN();
  std::vector<std::vector<TzvLSN>> taken(kThreads);
  std::atomic<bool> holding{false}, done{false}, gaveUp{false};
  std::thread holder([&] {
    fBM->Lock();
    holding = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load())
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      } else {
        gaveUp = true; // the takers waited for the lock
        break;
      }
    fBM->Unlock();
  });
  while (!holding.load()) std::this_thread::yield();
  std::thread raiser([&] {
    for (int i = 1; i <= 100; ++i)
      fBM->SetNextLSN(start + i * 100); // below what the takers reach soon: raises only while ahead
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t)
    takers.emplace_back([&, t] {
      taken[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i)
        taken[t].push_back(fBM->NextLSN());
    });
  for (std::thread& t : takers)
    t.join();
  raiser.join();
  done = true;
  holder.join();
  EXPECT_FALSE(gaveUp.load()) << "taking an LSN waited for the cache lock";
  std::vector<TzvLSN> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an LSN issued twice";
  EXPECT_GT(all.front(), start);
  EXPECT_GE(fBM->CurrentLSN(), all.back());
  EXPECT_GE(fBM->CurrentLSN(), start + 10000);
}

TEST_F(CacheFixture, AddFileRaisesTheCounterToTheHeaderLSN) {
  TzvMemoryBlockFile* f = NewDiskFile(3, u"/data/t.dat", TzvBlockSize::zvbs4k, 7000);
  Register(f);
  EXPECT_EQ(fBM->CurrentLSN(), 7000);
  EXPECT_EQ(fBM->NextLSN(), 7001);
}

// ---- temporary storage
// -------------------------------------------------------------------------------------------------

struct TRefusingStoreClass {
  static TzvBaseTempStorage* Create(const TzvString&) {
    throw EzvBaseTempStorageException(zvrcCapabilityNotSupported, TzvString(u"no folder"));
  }
};

TEST_F(CacheFixture, TempStoreSizeFallsBackToTheNullStorage) {
  for (int32_t value : {0, -5, 100}) { // 100: no class registered
    fBM->SetTempStoreSize(value);
    EXPECT_NE(dynamic_cast<TzvNullTempStorage*>(fBM->bmTempStore), nullptr);
    EXPECT_EQ(fBM->TempStoreSize(), 0);
  }
  TzvTempStorageClass cls;
  cls.Create = &TRefusingStoreClass::Create;
  zvRegisterTempStorageClass(&cls);
  EXPECT_THROW(fBM->SetTempStoreSize(100), EzvBaseTempStorageException);
  zvRegisterTempStorageClass(nullptr);
  EXPECT_NE(dynamic_cast<TzvNullTempStorage*>(fBM->bmTempStore), nullptr);
  EXPECT_EQ(fBM->TempStoreSize(), 0);
}

TEST(NullTempStorageTest, RefusesEveryImage) {
  TzvNullTempStorage store;
  uint8_t buffer[16];
  EXPECT_FALSE(store.HasSpaceFor(TzvBlockSizeAll::zvbs4k));
  try {
    store.WriteBlock(buffer, TzvBlockSizeAll::zvbs4k);
    FAIL();
  } catch (const EzvServerException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
    EXPECT_EQ(e.ErrorString(), u"WriteBlock is not supported by TzvNullTempStorage");
  }
  EXPECT_THROW(store.ReadBlock(1, TzvBlockSizeAll::zvbs4k, buffer), EzvServerException);
}

// ---- statistics
// ----------------------------------------------------------------------------------------------------------

TEST(BufferManagerStatsTest, CaptionsAndValuesLineUp) {
  for (bool awe : {false, true}) {
    TzvStringList captions, values, statics;
    {
      TzvMemoryTableGuard table(awe, false);
      TzvBufferManager::GetStatsCaptions(captions);
      TzvBufferManager bm(u"/tmp");
      bm.GetStatsValues(values);
      TzvBufferManager::GetStatsValuesStatic(statics);
    }
    const int32_t cacheLines = awe ? 22 : 14;
    ASSERT_EQ(captions.Count(), cacheLines + 3) << awe; // the store's two lines and the beyond-budget line
    EXPECT_EQ(values.Count(), captions.Count());
    EXPECT_EQ(statics.Count(), captions.Count());
    EXPECT_EQ(captions.Get(cacheLines), u"Temporary Storage Total Size");
    EXPECT_EQ(values.Get(0), awe ? u"Yes, Active" : u"No");
    for (int32_t i = 1; i < statics.Count(); ++i) {
      const TzvString& v = statics.Get(i);
      EXPECT_TRUE(v == u"0" || v == u"0 kbyte" || v == u"Inactive") << i << " " << zvStringToUtf8(v);
    }
  }
}

TEST(BufferManagerStatsTest, ExactCaptionsWithoutThePhysicalPageMode) {
  TzvStringList captions;
  TzvBufferManager::GetStatsCaptions(captions);
  const char16_t* expected[] = {u"Block Cache Available",
                                u"Block Cache Used",
                                u"Block Cache Miss",
                                u"Block Cache Hit ",
                                u"Block Cache Eviction ",
                                u"Transactions Commited",
                                u"Transactions Commited Nested",
                                u"Transactions Rolledback",
                                u"Transactions Rolledback Nested",
                                u"Transactions Deadlocked",
                                u"Transactions Corrupted",
                                u"Blocks Read",
                                u"Blocks Written"};
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(captions.Get(i + 1), expected[i]) << i;
  TzvStringList mapped;
  {
    TzvMemoryTableGuard table(true, false);
    TzvBufferManager::GetStatsCaptions(mapped);
  }
  EXPECT_EQ(mapped.Get(3), u"Block Cache Mapped Available");
  EXPECT_EQ(mapped.Get(8), u"Block Cache Hit Mapped ");
  EXPECT_EQ(mapped.Get(9), u"Block Cache Eviction Mapped ");
  EXPECT_EQ(mapped.Get(7), u"Block Cache Hit Allocated (Bulk Loaded)");
}

TEST(BufferManagerStatsTest, SizesAreWrittenInKByte) {
  TzvFakeMemoryStatus status(4096, 4096, 16384, 16384);
  TzvBufferManager bm(u"/tmp");
  bm.SetMaxRAM(1000);
  TzvStringList values;
  bm.GetStatsValues(values);
  EXPECT_EQ(values.Get(1), zvIntToStr(int64_t(1000) * 1024) + u" kbyte");
  EXPECT_EQ(values.Get(2), u"0 kbyte");
}

TEST(BufferManagerStatsTest, AddressSpaceEmergencyShowsForFiveSeconds) {
  auto usedLine = [](TzvBufferManager& bm) {
    TzvStringList values;
    bm.GetStatsValues(values);
    return values.Get(2);
  };
  auto seeEmergency = [](TzvBufferManager& bm) {
    TzvMemoryTableGuard table(false, true);
    EXPECT_TRUE(bm.bmUnderPressure());
  };
  const TzvString shown = u"0 kbyte <address space limit reached>";
  {
    TzvFakeTickCount tick(1000000);
    TzvBufferManager bm(u"/tmp");
    EXPECT_EQ(usedLine(bm), u"0 kbyte"); // no emergency seen yet
    seeEmergency(bm);
    EXPECT_EQ(usedLine(bm), shown);
    tick.Advance(4999);
    EXPECT_EQ(usedLine(bm), shown);
    tick.Advance(1);
    EXPECT_EQ(usedLine(bm), u"0 kbyte");
    tick.Set(999999); // below the stored count: taken as a wrapped counter
    EXPECT_EQ(usedLine(bm), shown);
  }
  {
    TzvFakeTickCount tick(0xFFFFF000u);
    TzvBufferManager bm(u"/tmp");
    seeEmergency(bm);
    tick.Advance(0x1000 + 100); // the 32-bit count wrapped 100 ms after the end of its range
    EXPECT_EQ(usedLine(bm), shown);
  }
}

// ---- cache operations
// ------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, UncachedDiskBlockIsReadOnceOnDemand) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  const int32_t readsAfterOpen = f->ReadCount;
  fBM->Lock();
  TzvReadOnlyBlock* b = fBM->bmGetBlockObject(f, 2);
  EXPECT_EQ(b->boCacheBlock, nullptr);
  fBM->Unlock();
  EXPECT_EQ(f->ReadCount, readsAfterOpen);
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  EXPECT_EQ(f->ReadCount, readsAfterOpen + 1);
  EXPECT_EQ(fBM->BlocksRead(), readsAfterOpen + 1);
}

TEST_F(CacheFixture, TemporaryAndDiscardedBlocksReadAsTheZeroBlock) {
  TzvMemoryBlockFile* f = NewTemporaryFile();
  Register(f);
  TzvTestTransaction trans(fBM.get());
  TzvReleaseMethod release;
  PzvBlock image = fBM->GetBlock(f, nullptr, 7, false, release);
  EXPECT_EQ(image, zvZeroRegion());
  release(image);
  EXPECT_EQ(f->ReadCount, 0);
  image = fBM->GetBlock(f, &trans, 7, true, release);
  EXPECT_NE(image, zvZeroRegion());
  EXPECT_EQ(image[100], 0);
  EXPECT_EQ(zvBlockLSN(image), trans.btLSN);
  release(image);

  TzvMemoryBlockFile* d = OpenDiskFile(4, u"/data/d.dat");
  fBM->DiscardBlock(d, 2, &trans); // not cached: left alone
  EXPECT_EQ(fBM->bmFindBlock(d, 2), nullptr);
  zvWriteBlockFill(fBM.get(), d, &trans, 2, 0x77);
  fBM->DiscardBlock(d, 2, &trans);
  image = fBM->GetBlock(d, &trans, 2, false, release);
  EXPECT_EQ(image, zvZeroRegion());
  release(image);
  image = fBM->GetBlock(d, &trans, 2, true, release);
  EXPECT_NE(image, zvZeroRegion());
  EXPECT_EQ(image[100], 0);
  release(image);
  fBM->RollbackTransaction(&trans);
}

TEST_F(CacheFixture, ConcurrentReadersOfOneBlockShareOneRead) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  const int32_t before = f->ReadCount;
  f->HoldReads();
  PzvBlock imageA = nullptr, imageB = nullptr;
  TzvReleaseMethod releaseA, releaseB;
  std::thread a([&] { imageA = fBM->GetBlock(f, nullptr, 3, false, releaseA); });
  f->WaitUntilHeld();
  std::thread b([&] { imageB = fBM->GetBlock(f, nullptr, 3, false, releaseB); });
  for (bool waiting = false; !waiting; std::this_thread::yield()) {
    fBM->Lock();
    TzvReadOnlyBlock* block = f->fiBlockListTail;
    waiting = block->robBlockNum == 3 && block->robWaiting;
    fBM->Unlock();
  }
  f->Resume();
  a.join();
  b.join();
  EXPECT_EQ(f->ReadCount, before + 1);
  EXPECT_EQ(imageA, imageB);
  EXPECT_EQ(imageA[100], Fill(3));
  releaseA(imageA);
  releaseB(imageB);
}

TEST_F(CacheFixture, AFailedReadLetsWaitersGoAndALaterAccessReadsAgain) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  const int32_t before = f->ReadCount;
  f->FailReads = 1;
  f->HoldReads();
  std::exception_ptr errorA;
  PzvBlock imageB = nullptr;
  TzvReleaseMethod releaseB;
  std::thread a([&] {
    try {
      TzvReleaseMethod r;
      PzvBlock p = fBM->GetBlock(f, nullptr, 2, false, r);
      r(p);
    } catch (...) {
      errorA = std::current_exception();
    }
  });
  f->WaitUntilHeld();
  std::thread b([&] { imageB = fBM->GetBlock(f, nullptr, 2, false, releaseB); });
  for (bool waiting = false; !waiting; std::this_thread::yield()) {
    fBM->Lock();
    waiting = f->fiBlockListTail->robWaiting;
    fBM->Unlock();
  }
  f->Resume();
  a.join();
  b.join();
  EXPECT_TRUE(errorA);
  ASSERT_NE(imageB, nullptr);
  EXPECT_EQ(imageB[100], Fill(2));
  EXPECT_EQ(f->ReadCount, before + 2);
  releaseB(imageB);
  fBM->Lock();
  TzvReadOnlyBlock* block = fBM->bmFindBlock(f, 2);
  EXPECT_FALSE(block->robLoading);
  EXPECT_EQ(block->robRefCount, 0);
  fBM->Unlock();
}

TEST_F(CacheFixture, CopiesPerLevelStartFromTheLevelBelow) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x11);
  trans.StartNested(true);
  trans.StartNested(true);
  TzvReleaseMethod release;
  PzvBlock image = fBM->GetBlock(f, &trans, 2, true, release);
  EXPECT_EQ(image[100], 0x11);
  EXPECT_EQ(zvBlockLSN(image), trans.btLSN);
  release(image);
  fBM->Lock();
  TzvReadOnlyBlock* b = fBM->bmFindBlock(f, 2);
  ASSERT_NE(b->robBlockListTail, nullptr);
  EXPECT_EQ(b->robBlockListTail->mbTransLevel->tlLevel, 2);
  ASSERT_NE(b->robBlockListTail->mbPrev, nullptr);
  EXPECT_EQ(b->robBlockListTail->mbPrev->mbTransLevel->tlLevel, 0);
  EXPECT_EQ(b->robBlockListTail->mbPrev->mbPrev, nullptr);
  fBM->Unlock();
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2)); // others still see the committed image
}

TEST_F(CacheFixture, WriteThroughCopyTakesTheCommittedMemoryUnlessItIsHeld) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  f->fiAttributes.Include(TzvFileAttribute::zvfaTransWriteThrough);
  ASSERT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  ASSERT_EQ(ByteOf(f, nullptr, 3), Fill(3));
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x22);
  fBM->Lock();
  EXPECT_EQ(fBM->bmFindBlock(f, 2)->boCacheBlock, nullptr); // taken over: no committed image in memory
  fBM->Unlock();
  const int32_t reads = f->ReadCount;
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2)); // read again from the file
  EXPECT_EQ(f->ReadCount, reads + 1);

  // A reader holding the committed image keeps seeing it unchanged while the transaction writes.
  TzvReleaseMethod readerRelease;
  PzvBlock reader = fBM->GetBlock(f, nullptr, 3, false, readerRelease);
  zvWriteBlockFill(fBM.get(), f, &trans, 3, 0x33);
  EXPECT_EQ(reader[100], Fill(3));
  readerRelease(reader);
  EXPECT_EQ(ByteOf(f, &trans, 3), 0x33);
  fBM->RollbackTransaction(&trans);
}

TEST_F(CacheFixture, DirtyBlockSwapsInTheWritableCopyOfACachedBlock) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvTestTransaction trans(fBM.get());
  PzvBlock untouched = reinterpret_cast<PzvBlock>(0x1000);
  fBM->DirtyBlock(f, 3, &trans, untouched); // not cached: nothing happens
  EXPECT_EQ(untouched, reinterpret_cast<PzvBlock>(0x1000));
  EXPECT_EQ(fBM->bmFindBlock(f, 3), nullptr);

  TzvReleaseMethod release;
  PzvBlock image = fBM->GetBlock(f, &trans, 2, false, release);
  const PzvBlock committed = image;
  fBM->DirtyBlock(f, 2, &trans, image);
  EXPECT_NE(image, committed);
  EXPECT_EQ(image[100], Fill(2));
  image[100] = 0x55;
  fBM->Lock();
  TzvReadOnlyBlock* b = fBM->bmFindBlock(f, 2);
  EXPECT_EQ(b->robRefCount, 1);
  fBM->Unlock();
  release(image); // the earlier release method releases once
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(b->robRefCount, 0);
  EXPECT_EQ(ByteOf(f, &trans, 2), 0x55);
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  fBM->RollbackTransaction(&trans);
}

TEST_F(CacheFixture, AddBlockReusesACachedObject) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  ASSERT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  fBM->Lock();
  TzvReadOnlyBlock* cached = fBM->bmFindBlock(f, 2);
  fBM->Unlock();
  TzvTestTransaction trans(fBM.get());
  TzvReleaseMethod release;
  PzvBlock image = fBM->AddBlock(f, &trans, 2, release);
  EXPECT_EQ(image[100], Fill(2)); // not started from zeros
  release(image);
  EXPECT_EQ(fBM->bmFindBlock(f, 2), cached);
  image = fBM->AddBlock(f, &trans, 9, release); // new: zeros
  EXPECT_EQ(image[100], 0);
  release(image);
  image = fBM->AddBlock(f, nullptr, 10, release); // without a transaction: the zero block
  EXPECT_EQ(image, zvZeroRegion());
  release(image);
  fBM->RollbackTransaction(&trans);
}

TEST_F(CacheFixture, AddFileThatFailsToLoadBlockZeroLeavesNoEntry) {
  TzvMemoryBlockFile* f = NewDiskFile(3);
  f->FailReads = 1;
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  EXPECT_THROW(fBM->AddFile(f, nullptr, {}, false, release, block, readOnly), EzvBaseFileException);
  EXPECT_EQ(f->fiBlockZero, nullptr);
  EXPECT_EQ(f->fiBlockListHead, nullptr);
  EXPECT_FALSE(fBM->HasBlocksInUse());
  EXPECT_EQ(block, nullptr);

  f->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
  ASSERT_EQ(fBM->AddFile(f, nullptr, {}, false, release, block, readOnly), 0u);
  EXPECT_TRUE(readOnly);
  EXPECT_EQ(zvBlockSignature(block), zvcTestSignature);
  release(block);
}

TEST_F(CacheFixture, RemoveFileDropsEveryBlockAndDetachesTheFile) {
  TzvMemoryBlockFile* f = OpenDiskFile(5);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x12);
  ASSERT_EQ(ByteOf(f, nullptr, 3), Fill(3));
  fBM->RemoveFile(f);
  EXPECT_EQ(f->fiBlockListHead, nullptr);
  EXPECT_EQ(f->fiBlockZero, nullptr);
  EXPECT_EQ(f->fiBlockContainerList, nullptr);
  EXPECT_EQ(f->fiTrans, nullptr);
  EXPECT_EQ(trans.btTransBlockListHead, nullptr);
  EXPECT_EQ(trans.btBlockCount, 0u);
  EXPECT_FALSE(fBM->HasBlocksInUse());
}

TEST_F(CacheFixture, StrayWritesIntoSharedImagesFault) {
  TzvMemoryBlockFile* t = NewTemporaryFile();
  Register(t);
  TzvReleaseMethod release;
  PzvBlock zero = fBM->GetBlock(t, nullptr, 9, false, release);
  ASSERT_EQ(zero, zvZeroRegion());
  EXPECT_DEATH(zero[100] = 1, "");
  release(zero);
#ifndef NDEBUG
  TzvMemoryBlockFile* f = OpenDiskFile(3);
  PzvBlock committed = fBM->GetBlock(f, nullptr, 1, false, release);
  EXPECT_DEATH(committed[100] = 1, "");
  release(committed);
#endif
}

// ---- release
// -------------------------------------------------------------------------------------------------------------

std::vector<int>* gReleased = nullptr;
void RecordRelease(void* aObject, PzvBlock& aBlock) {
  gReleased->push_back(static_cast<int>(reinterpret_cast<intptr_t>(aObject)));
  aBlock = nullptr;
}

TEST(ReleaseListTest, ReleasesInOrderOnceAndNothingWhenEmpty) {
  std::vector<int> released;
  gReleased = &released;
  uint8_t bytes[3];
  TzvReleaseList list;
  list.Release();
  EXPECT_TRUE(released.empty());
  for (int i = 1; i <= 3; ++i)
    list.Add(&bytes[i - 1], TzvReleaseMethod{reinterpret_cast<void*>(intptr_t(i)), &RecordRelease});
  list.Release();
  list.Release();
  EXPECT_EQ(released, (std::vector<int>{1, 2, 3}));
  gReleased = nullptr;
}

// Items and capacity are reused across rounds: every round releases exactly its own images, in order, once, also
// when a round is larger or smaller than the one before and when the list is destroyed holding images.
TEST(ReleaseListTest, ReusedRoundsReleaseOnlyTheirOwnImages) {
  std::vector<int> released;
  gReleased = &released;
  uint8_t bytes[16];
  int next = 1;
  {
    TzvReleaseList list;
    // Rounds within the list's own room, beyond it (pooled items after the room), and back.
    for (const int size : {3, 1, 6, 2, 11, 8, 9, 16, 1}) {
      std::vector<int> expected;
      for (int i = 0; i < size; ++i, ++next) {
        list.Add(&bytes[i], TzvReleaseMethod{reinterpret_cast<void*>(intptr_t(next)), &RecordRelease});
        expected.push_back(next);
      }
      EXPECT_EQ(list.Count(), size);
      released.clear();
      list.Release();
      list.Release();
      EXPECT_EQ(released, expected) << "round of " << size;
      EXPECT_EQ(list.Count(), 0);
    }
    released.clear();
    list.Add(&bytes[0], TzvReleaseMethod{reinterpret_cast<void*>(intptr_t(99)), &RecordRelease});
  }
  EXPECT_EQ(released, (std::vector<int>{99}));
  gReleased = nullptr;
}

void RaisingRelease(void* aObject, PzvBlock& aBlock) {
  RecordRelease(aObject, aBlock);
  throw std::runtime_error("release failed");
}

// A release method that raises still lets every other image go, leaves the list empty and raises afterwards; the
// items are not handed out twice in the next rounds.
TEST(ReleaseListTest, ARaisingReleaseLetsEveryImageGoAndRaisesAfterwards) {
  std::vector<int> released;
  gReleased = &released;
  uint8_t bytes[12];
  TzvReleaseList list;
  // One raising method among the images in the list's own room and one among the pooled ones after it.
  std::vector<int> all;
  for (int i = 1; i <= 12; ++i) {
    list.Add(&bytes[i - 1], TzvReleaseMethod{reinterpret_cast<void*>(intptr_t(i)),
                                             i == 2 || i == 10 ? &RaisingRelease : &RecordRelease});
    all.push_back(i);
  }
  EXPECT_THROW(list.Release(), std::runtime_error);
  EXPECT_EQ(released, all);
  EXPECT_EQ(list.Count(), 0);
  for (const int size : {4, 12}) {
    released.clear();
    std::vector<int> expected;
    for (int i = 1; i <= size; ++i) {
      list.Add(&bytes[i - 1], TzvReleaseMethod{reinterpret_cast<void*>(intptr_t(100 * size + i)), &RecordRelease});
      expected.push_back(100 * size + i);
    }
    list.Release();
    EXPECT_EQ(released, expected);
  }
  gReleased = nullptr;
}

TEST_F(CacheFixture, ReleaseNeedsNoLockAndNilsThePointer) {
  TzvMemoryBlockFile* f = OpenDiskFile(3);
  TzvReleaseMethod release;
  PzvBlock image = fBM->GetBlock(f, nullptr, 1, false, release);
  fBM->Lock();
  TzvReadOnlyBlock* b = fBM->bmFindBlock(f, 1);
  fBM->Unlock();
  EXPECT_EQ(b->robRefCount, 1);
  std::thread other([&] { release(image); }); // the cache lock is free; another thread may release
  other.join();
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(b->robRefCount, 0);
  TzvBlockGuard guard;
  guard.Block = fBM->GetBlock(f, nullptr, 1, false, guard.Method);
  EXPECT_EQ(b->robRefCount, 1);
  guard.Release();
  guard.Release();
  EXPECT_EQ(b->robRefCount, 0);
}

// ---- scratch blocks
// --------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, ScratchBlocksArePinnedAndHandlesGoStale) {
  const TzvScratchBlockHandle h = fBM->CreateScratchBlock(TzvBlockSizeAll::zvbs8k);
  auto* p = static_cast<uint8_t*>(fBM->LockScratchBlock(h));
  p[8191] = 0x5A;
  fBM->UnlockScratchBlock(h, p);
  p = static_cast<uint8_t*>(fBM->LockScratchBlock(h));
  EXPECT_EQ(p[8191], 0x5A);
  EXPECT_THROW(fBM->UnlockScratchBlock(h, p + 1), EAssertionFailed);
  fBM->UnlockScratchBlock(h, p);
  EXPECT_THROW(fBM->UnlockScratchBlock(h, p), EAssertionFailed); // not pinned
  fBM->FreeScratchBlock(h);
  EXPECT_THROW(fBM->LockScratchBlock(h), EAssertionFailed);
  const TzvScratchBlockHandle h2 = fBM->CreateScratchBlock(TzvBlockSizeAll::zvbs4k);
  TzvScratchBlockHandle forged = h2;
  forged.sbhID ^= 1u << 24; // another generation of the same slot
  EXPECT_THROW(fBM->LockScratchBlock(forged), EAssertionFailed);
  fBM->FreeScratchBlock(h2);
}

TEST_F(CacheFixture, ALockedScratchBlockCannotBeFreed) {
  const TzvScratchBlockHandle h = fBM->CreateScratchBlock(TzvBlockSizeAll::zvbs4k);
  auto* p = static_cast<uint8_t*>(fBM->LockScratchBlock(h));
  p[100] = 0x3C;
  EXPECT_THROW(fBM->FreeScratchBlock(h), EAssertionFailed);
  // The block and its handle stay valid for the one that locked it.
  EXPECT_EQ(p[100], 0x3C);
  fBM->UnlockScratchBlock(h, p);
  fBM->FreeScratchBlock(h);
  EXPECT_THROW(fBM->LockScratchBlock(h), EAssertionFailed);
}

// A violated precondition in a destructor cannot raise: it reports the assertion failure and ends the process.
TEST(BufferManagerDeathTest, DestructorsReportABrokenPreconditionAndAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TzvBufferManager bm(u"/tmp");
        const TzvScratchBlockHandle h = bm.CreateScratchBlock(TzvBlockSizeAll::zvbs4k);
        bm.LockScratchBlock(h);
        delete TzvScratchBlock::Lookup(h);
      },
      "Assertion failure: a locked scratch block is freed");
  EXPECT_DEATH(
      {
        auto* bm = new TzvBufferManager(u"/tmp");
        TzvMemoryBlockFile file(bm);
        file.PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, 2, 47500));
        file.PutBlock(1, std::vector<uint8_t>(4096, 0)); // the header counts two blocks: the file holds them
        TzvReleaseMethod release;
        PzvBlock block = nullptr;
        bool readOnly = false;
        bm->AddFile(&file, nullptr, {}, false, release, block, readOnly);
        release(block);
        delete bm;
      },
      "Assertion failure: the block cache is freed with blocks in use");
}

// The temporary storage is set before the cache holds memory: every block memory keeps the storage it was made
// with, so a later replacement is refused and the memory keeps working.
TEST_F(CacheFixture, TheTemporaryStorageIsNotReplacedUnderBlockMemory) {
  TzvTempStorageClass cls{[](const TzvString&) -> TzvBaseTempStorage* { return new TzvMapTempStorage(8); }, nullptr,
                          nullptr, nullptr};
  zvRegisterTempStorageClass(&cls);
  fBM->SetTempStoreSize(1);
  TzvBaseTempStorage* store = fBM->bmTempStore;
  const TzvScratchBlockHandle h = fBM->CreateScratchBlock(TzvBlockSizeAll::zvbs4k);
  EXPECT_THROW(fBM->SetTempStoreSize(2), EAssertionFailed);
  EXPECT_EQ(fBM->bmTempStore, store);
  auto* p = static_cast<uint8_t*>(fBM->LockScratchBlock(h));
  p[0] = 1;
  fBM->UnlockScratchBlock(h, p);
  fBM->FreeScratchBlock(h);
  // A registered file keeps the storage as well.
  TzvMemoryBlockFile* f = OpenDiskFile(3);
  f->fiTempStore = store;
  fBM->Lock();
  fBM->bmDropBlock(f->fiBlockZero); // no block memory left, only the file's reference
  fBM->Unlock();
  EXPECT_THROW(fBM->SetTempStoreSize(2), EAssertionFailed);
  f->fiTempStore = nullptr;
  fBM->SetTempStoreSize(0);
  zvRegisterTempStorageClass(nullptr);
}

// A copy of an image kept in the temporary storage that cannot be read back gives its memory back once.
TEST(CacheBlockTest, AFailedCopyFromTheTemporaryStorageFreesItsMemoryOnce) {
  struct TFailingPeek : TzvMapTempStorage {
    TFailingPeek() : TzvMapTempStorage(4) {}
    void PeekBlock(TzvBlockTmpNum, TzvBlockSizeAll, PzvBlock) override {
      throw EzvBaseTempStorageException(zvrcReadFailure, TzvString(u"peek failed"));
    }
  } store;
  {
    TzvCacheBlock source(TzvBlockSizeAll::zvbs4k, &store, nullptr);
    ASSERT_TRUE(source.Evict(false, false));
    ASSERT_EQ(source.State(), TzvCacheBlockState::cbsStored);
    for (int i = 0; i < 3; ++i)
      EXPECT_THROW(TzvCacheBlock copy(&source, nullptr), EzvBaseTempStorageException);
    EXPECT_EQ(store.tsCacheBlocks.load(), 1);
  }
  EXPECT_EQ(store.tsCacheBlocks.load(), 0);
}

// The cache lock is entered by several threads in turn, each re-entering it and leaving it completely in between
// (as a block read does): the count it guards loses no increment, and the depth a thread leaves is the depth it
// entered.
TEST(BufferManagerLockTest, ThreadsTakeTheCacheLockInTurnReenterItAndLeaveItCompletely) {
  TzvBufferManager bm(u"/tmp");
  constexpr int kCacheLockThreads = 4, kCacheLockRounds = 20000;
  int64_t guarded = 0;
  std::atomic<int> wrongDepth{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCacheLockThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCacheLockRounds; ++i) {
        bm.Lock();
        bm.Lock();
        ++guarded;
        if (i % 64 == 0) {
          const int32_t depth = bm.LeaveAll();
          if (depth != 2) ++wrongDepth;
          std::this_thread::yield();
          bm.Reenter(depth);
        }
        ++guarded;
        bm.Unlock();
        bm.Unlock();
        if (bm.LeaveAll() != 0) ++wrongDepth; // not held any more
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(guarded, int64_t(2) * kCacheLockThreads * kCacheLockRounds);
  EXPECT_EQ(wrongDepth.load(), 0);
}

} // namespace
