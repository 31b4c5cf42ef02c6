// A block cache with in-memory disk files of the "TST!" format: file n has used blocks 1 .. used-1, each carrying
// its own number and the fill byte n*16 + block number.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "zvsrTestDoubles.h"
#include "zvsrTestTempStorage.h"

// The cache's own tests run with stray-write protection on (debug builds): a write into a shared image faults.
struct TzvCacheWriteProtectionOn {
  TzvCacheWriteProtectionOn() { zvsrSetCacheWriteProtection(true); }
  ~TzvCacheWriteProtectionOn() { zvsrSetCacheWriteProtection(false); }
  TzvCacheWriteProtectionOn(const TzvCacheWriteProtectionOn&) = delete;
  TzvCacheWriteProtectionOn& operator=(const TzvCacheWriteProtectionOn&) = delete;
};

class CacheFixture : public ::testing::Test {
protected:
  void TearDown() override {
    for (auto& f : fFiles)
      fBM->RemoveFile(f.get());
    fFiles.clear();
    // Every block object, memory object and snapshot link counted in the cache's bookkeeping went with the files.
    if (fBM != nullptr) {
      EXPECT_EQ(fBM->BookkeepingBytes(), 0);
    }
    fBM.reset();
  }

  // A disk file of aUsed blocks, not yet registered with the cache.
  TzvMemoryBlockFile* NewDiskFile(uint32_t aUsed, const TzvString& aName = u"/data/t.dat",
                                  TzvBlockSize aSize = TzvBlockSize::zvbs4k, TzvLSN aHeaderLSN = 0) {
    auto file = std::make_unique<TzvMemoryBlockFile>(fBM.get(), aName, aSize);
    file->PutBlock(0, zvTestHeaderImage(aSize, aUsed, 47500, aHeaderLSN));
    for (uint32_t n = 1; n < aUsed; ++n)
      file->PutBlock(n, zvTestBlockImage(file->BlockBytes(), n, Fill(n)));
    fFiles.push_back(std::move(file));
    return fFiles.back().get();
  }

  // A disk file registered with the cache (block 0 read and released).
  TzvMemoryBlockFile* OpenDiskFile(uint32_t aUsed, const TzvString& aName = u"/data/t.dat") {
    TzvMemoryBlockFile* f = NewDiskFile(aUsed, aName);
    Register(f);
    return f;
  }

  void Register(TzvBaseFile* aFile) {
    TzvReleaseMethod release;
    PzvBlock block = nullptr;
    bool readOnly = false;
    ASSERT_EQ(fBM->AddFile(aFile, nullptr, {}, false, release, block, readOnly), 0u);
    release(block);
  }

  // A temporary file (cache only) with a header created in aTrans.
  TzvMemoryBlockFile* NewTemporaryFile() {
    auto file = std::make_unique<TzvMemoryBlockFile>(fBM.get(), u"/data/tmp.dat");
    file->fiAttributes.Include(TzvFileAttribute::zvfaTemporary);
    fFiles.push_back(std::move(file));
    return fFiles.back().get();
  }

  // Gives the cache a temporary storage in memory of aBlocks blocks (the cache owns it) and returns it.
  TzvMapTempStorage* UseMapTempStorage(int32_t aBlocks) {
    auto* store = new TzvMapTempStorage(aBlocks);
    delete fBM->bmTempStore;
    fBM->bmTempStore = store;
    return store;
  }
  // A disk file of aUsed blocks registered with the cache under a mapped budget of aPages (half of them, rounded
  // down, for the frequently-used class).
  TzvMemoryBlockFile* OpenUnderMappedBudget(uint32_t aUsed, const TzvString& aName, int32_t aPages) {
    TzvMemoryBlockFile* f = NewDiskFile(aUsed, aName);
    Register(f);
    fBM->Lock();
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, aPages / 2);
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, aPages - aPages / 2);
    fBM->Unlock();
    return f;
  }

  // Mapped images plus the bookkeeping beyond its free part, in bytes, by the cache's own counters.
  int64_t ImagesAndBookkeeping() {
    fBM->Lock();
    const int64_t images = int64_t(fBM->bmUsedPages(TzvCacheBlockState::cbsMapped)) * 4096;
    const int64_t charged = std::max<int64_t>(fBM->BookkeepingBytes() - TzvBufferManager::bmcBookkeepingFree, 0);
    fBM->Unlock();
    return images + charged;
  }

  static uint8_t Fill(uint32_t aBlock) { return static_cast<uint8_t>(0x40 + aBlock); }
  uint8_t ByteOf(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber) {
    return zvReadBlockCopy(fBM.get(), aFile, aTrans, aNumber)[100];
  }

  TzvCacheWriteProtectionOn fProtection; // before the cache: on while it lives
  std::unique_ptr<TzvBufferManager> fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  std::vector<std::unique_ptr<TzvMemoryBlockFile>> fFiles;
};
