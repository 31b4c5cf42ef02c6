// Nested transactions, level marks, the cache's commit and rollback, the flush list, the journal protocol and the
// replication hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "zvllConst.h"
#include "zvllExceptionLog.h"
#include "zvsdSimpleLock.h"
#include "zvsrCacheFixture.h"

namespace {

class TransactionTest : public CacheFixture {
protected:
  // The levels that hold a version of a block, newest first (empty when clean): each copy's level, and before it
  // the level directly above that changed the copy in place (keeping the copy's image from before).
  std::vector<int32_t> CopyLevels(TzvBaseFile* aFile, TzvBlockNumber aNumber) {
    std::vector<int32_t> levels;
    fBM->Lock();
    TzvReadOnlyBlock* b = fBM->bmFindBlock(aFile, aNumber);
    if (b != nullptr)
      for (TzvModifiedBlock* c = b->robBlockListTail; c != nullptr; c = c->mbPrev) {
        if (c->mbSavedLevel != nullptr && (levels.empty() || levels.back() != c->mbSavedLevel->tlLevel))
          levels.push_back(c->mbSavedLevel->tlLevel);
        levels.push_back(c->mbTransLevel->tlLevel);
      }
    fBM->Unlock();
    return levels;
  }
  bool Cached(TzvBaseFile* aFile, TzvBlockNumber aNumber) {
    fBM->Lock();
    const bool cached = fBM->bmFindBlock(aFile, aNumber) != nullptr;
    fBM->Unlock();
    return cached;
  }
  // A new block of the file through its header, filled with aFill.
  TzvBlockNumber NewBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, uint8_t aFill) {
    TzvBlockAccess access(aFile, nullptr, u"t", 0);
    TzvBaseFileHeaderAccess* header = access.HeaderAccess(aTrans, true);
    TzvReleaseMethod release;
    PzvBlock b = header->GetNewBlock(aTrans, 0, release);
    std::memset(b + zvcBlockCommonHeaderSize, aFill, 100);
    const TzvBlockNumber n = zvBlockThisBlock(b);
    release(b);
    delete header;
    return n;
  }
  std::vector<std::string> fLog;
};

// ---- nesting
// ---------------------------------------------------------------------------------------------------------

TEST_F(TransactionTest, NestedCommitFoldsCopiesIntoTheLevelBelow) {
  TzvMemoryBlockFile* f = OpenDiskFile(5);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x10); // level 0
  trans.StartNested(false);
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x21); // level 1
  trans.StartNested(false);
  EXPECT_EQ(trans.Level(), 2);
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x12); // level 2 over level 0
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x22); // level 2 over level 1
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(CopyLevels(f, 2), (std::vector<int32_t>{2, 1}));

  trans.Commit();
  EXPECT_EQ(trans.Level(), 1);
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0})); // moved down, level-0 copy kept
  EXPECT_EQ(CopyLevels(f, 2), (std::vector<int32_t>{1}));    // level 1 took level 2's contents
  EXPECT_EQ(ByteOf(f, &trans, 1), 0x12);
  EXPECT_EQ(ByteOf(f, &trans, 2), 0x22);
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2)); // nothing visible to others

  trans.Rollback(); // level 1
  EXPECT_EQ(CopyLevels(f, 2), std::vector<int32_t>{});
  EXPECT_EQ(ByteOf(f, &trans, 2), Fill(2)); // the committed image again
  EXPECT_EQ(ByteOf(f, &trans, 1), 0x10);
  trans.Rollback();
}

TEST_F(TransactionTest, NestedRollbackDropsExactlyThatLevel) {
  TzvMemoryBlockFile* a = OpenDiskFile(5, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(5, u"/data/b.dat");
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), a, &trans, 1, 0x10);
  trans.StartNested(false);
  trans.StartNested(false);
  zvWriteBlockFill(fBM.get(), a, &trans, 1, 0x12);
  zvWriteBlockFill(fBM.get(), a, &trans, 3, 0x13); // first changed at level 2
  const TzvBlockNumber created = NewBlock(a, &trans, 0x14);
  zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x15); // file b first dirtied at level 2
  EXPECT_EQ(b->fiTrans, &trans);
  trans.Rollback();
  EXPECT_EQ(CopyLevels(a, 1), (std::vector<int32_t>{0}));
  EXPECT_EQ(CopyLevels(a, 3), std::vector<int32_t>{});
  EXPECT_FALSE(Cached(a, created));
  EXPECT_EQ(b->fiTrans, nullptr);
  EXPECT_EQ(a->fiTrans, &trans);
  EXPECT_EQ(a->fiTransUsedBlocks, 5u); // reset from the remaining level-0 copy of the header
  EXPECT_EQ(ByteOf(a, &trans, 1), 0x10);

  zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x16); // level 1 now
  trans.StartNested(false);
  zvWriteBlockFill(fBM.get(), b, &trans, 3, 0x17);
  trans.Commit();
  EXPECT_EQ(b->fiTrans, &trans);
  EXPECT_EQ(b->fiTransLevel, trans.btTransLevelsTail);
  trans.Rollback();
  trans.Rollback();
}

// A block the transaction already changed is fetched through the note its committed object keeps of the newest
// copy (image and level). Every level change must still reach the copy chain: a first change in a new level makes
// its own copy (also when a freed level's address comes back for the next one), and a rolled-back or folded level's
// copy is never handed out again. Others keep seeing the committed image meanwhile.
TEST_F(TransactionTest, FetchesOfOwnCopiesFollowEveryLevelChange) {
  TzvMemoryBlockFile* f = OpenDiskFile(5);
  TzvTestTransaction trans(fBM.get());
  TzvTestTransaction other(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x10);
  EXPECT_EQ(ByteOf(f, &trans, 1), 0x10);
  EXPECT_EQ(ByteOf(f, &trans, 1), 0x10); // noted
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A nested level changes the noted block: it gets its own copy, which its rollback drops.
    trans.StartNested(false);
    EXPECT_EQ(ByteOf(f, &trans, 1), 0x10);
    zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x11);
    EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(ByteOf(f, &trans, 1), 0x11);
    zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x12); // the same level: no further copy
    EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(ByteOf(f, &other, 1), Fill(1));
    trans.Rollback();
    // The next level's first change straight away, with no fetch between: the rolled-back level's object may come
    // back at the same address for it.
    trans.StartNested(false);
    zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x1F);
    EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
    trans.Rollback();
    EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
    EXPECT_EQ(ByteOf(f, &trans, 1), 0x10);
    zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x10); // level 0 again: its copy, not a new one
    EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
  }
  // A nested commit folds the level's copy into level 0 (block 1) or moves it down (block 2, first changed there);
  // the next level's first change copies again and its rollback leaves the folded contents.
  trans.StartNested(false);
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x13);
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x21);
  EXPECT_EQ(ByteOf(f, &trans, 2), 0x21);
  trans.Commit();
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
  EXPECT_EQ(CopyLevels(f, 2), (std::vector<int32_t>{0}));
  trans.StartNested(false); // straight after the fold, as above
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x1E);
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x2E);
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(CopyLevels(f, 2), (std::vector<int32_t>{1, 0}));
  trans.Rollback();
  EXPECT_EQ(ByteOf(f, &trans, 1), 0x13);
  EXPECT_EQ(ByteOf(f, &trans, 2), 0x21);
  trans.StartNested(false);
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x14);
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x22);
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(CopyLevels(f, 2), (std::vector<int32_t>{1, 0}));
  trans.Rollback();
  EXPECT_EQ(ByteOf(f, &trans, 1), 0x13);
  EXPECT_EQ(ByteOf(f, &trans, 2), 0x21);
  EXPECT_EQ(ByteOf(f, &other, 1), Fill(1));
  EXPECT_EQ(ByteOf(f, &other, 2), Fill(2));
  trans.Commit();
  EXPECT_EQ(ByteOf(f, &other, 1), 0x13);
  EXPECT_EQ(ByteOf(f, &other, 2), 0x21);
  // Clean again: the committed image, and a new transaction's first change copies it.
  TzvTestTransaction next(fBM.get());
  EXPECT_EQ(ByteOf(f, &next, 1), 0x13);
  zvWriteBlockFill(fBM.get(), f, &next, 1, 0x15);
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
  EXPECT_EQ(ByteOf(f, &next, 1), 0x15);
  next.Rollback();
  EXPECT_EQ(ByteOf(f, &other, 1), 0x13);
}

// A statement's level over the same few blocks, again and again: the image each nested commit folds away lends its
// page to the next level's copy (the cache keeps a few such pages, outside its resident count). Whatever page a
// copy takes, a level's commit shows its own contents, its rollback the folded ones, and others the committed ones.
TEST_F(TransactionTest, FoldedImagesLendTheirPagesToTheNextLevelsCopies) {
  TzvMemoryBlockFile* f = OpenDiskFile(6);
  TzvTestTransaction trans(fBM.get());
  TzvTestTransaction other(fBM.get());
  std::vector<uint8_t> expected(5, 0x10);
  for (TzvBlockNumber n = 1; n <= 4; ++n) {
    zvWriteBlockFill(fBM.get(), f, &trans, n, 0x10);
    EXPECT_EQ(ByteOf(f, &other, n), Fill(n));
  }
  const int64_t resident = fBM->bmTempStore->tsResidentBytes.load();
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    trans.StartNested(false);
    const auto fill = static_cast<uint8_t>(0x20 + round);
    std::vector<uint8_t> changed = expected;
    for (TzvBlockNumber n = 1; n <= 4; ++n)
      if ((round + n) % 3 != 0) {
        zvWriteBlockFill(fBM.get(), f, &trans, n, fill);
        changed[n] = fill;
      }
    if (round % 4 == 3) {
      trans.Rollback();
    } else {
      trans.Commit();
      expected = changed;
    }
    for (TzvBlockNumber n = 1; n <= 4; ++n) {
      EXPECT_EQ(ByteOf(f, &trans, n), expected[n]) << "block " << n;
      EXPECT_EQ(ByteOf(f, &other, n), Fill(n)) << "block " << n;
      EXPECT_EQ(CopyLevels(f, n), (std::vector<int32_t>{0}));
    }
    fBM->Lock();
    EXPECT_LE(fBM->bmSpareCount, TzvBufferManager::bmcFoldSparePages);
    // The pages of the images the level folded or saved, for the next level: spare pages, or saved images' memory
    // their copies keep.
    if (round % 4 != 3) {
      EXPECT_GT(fBM->bmSpareCount + fBM->bmSavedSpareCount, 0u);
    }
    fBM->Unlock();
    EXPECT_EQ(fBM->bmTempStore->tsResidentBytes.load(), resident);
  }
  trans.Commit();
  for (TzvBlockNumber n = 1; n <= 4; ++n)
    EXPECT_EQ(ByteOf(f, &other, n), expected[n]) << "block " << n;
}

// A level directly above the copies' level changes those copies in place and keeps their images from before: its
// rollback must give back every byte of every such block (partly changed, wholly changed, discarded, the header with
// its used-block count, blocks of a temporary file whose discard frees the memory), also after a level above it made
// copies of its own over them and folded or rolled them back, and also when the transaction ends with the level
// still open. Its commit keeps the changes for the level below, and nobody else sees anything before the last commit.
TEST_F(TransactionTest, ALevelChangingTheCopiesBelowInPlaceGivesBackEveryByteOnRollback) {
  enum class TEnd { Rollback, Commit, FreeTransaction };
  struct TCase {
    const char* Name;
    TEnd End;
    int Above; // 0: no level above; 1: a level above that commits; 2: one that rolls back
  };
  const TCase cases[] = {
      {"rolled back", TEnd::Rollback, 0},
      {"rolled back after a folded level above", TEnd::Rollback, 1},
      {"rolled back after a rolled-back level above", TEnd::Rollback, 2},
      {"committed", TEnd::Commit, 0},
      {"committed after a folded level above", TEnd::Commit, 1},
      {"open when the transaction goes", TEnd::FreeTransaction, 1},
  };
  TzvMemoryBlockFile* f = OpenDiskFile(7, u"/data/inplace.dat");
  TzvMemoryBlockFile* t = NewTemporaryFile();
  Register(t);
  const auto poke = [&](TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, std::size_t aAt,
                        uint8_t aValue) {
    TzvReleaseMethod release;
    PzvBlock image = fBM->GetBlock(aFile, aTrans, aNumber, true, release);
    image[aAt] = aValue;
    release(image);
  };
  const auto images = [&](TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aLast) {
    std::vector<std::vector<uint8_t>> all;
    for (TzvBlockNumber n = 0; n <= aLast; ++n)
      all.push_back(zvReadBlockCopy(fBM.get(), aFile, aTrans, n));
    return all;
  };
  const std::vector<std::vector<uint8_t>> committed = images(f, nullptr, 6);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvTestTransaction other(fBM.get());
    const int64_t bookkeeping = fBM->BookkeepingBytes();
    const int64_t resident = fBM->bmTempStore->tsResidentBytes.load();
    std::vector<std::vector<uint8_t>> expected;
    std::vector<std::vector<uint8_t>> before;
    std::vector<std::vector<uint8_t>> beforeTemp;
    uint32_t usedBefore = 0;
    {
      TzvTestTransaction trans(fBM.get());
      for (TzvBlockNumber n = 1; n <= 5; ++n)
        zvWriteBlockFill(fBM.get(), f, &trans, n, static_cast<uint8_t>(0x10 + n));
      zvWriteBlockFill(fBM.get(), t, &trans, 1, 0x31);
      zvWriteBlockFill(fBM.get(), t, &trans, 2, 0x32);
      const TzvBlockNumber first = NewBlock(f, &trans, 0x17); // the header's level-0 copy
      before = images(f, &trans, first);
      beforeTemp = images(t, &trans, 2);
      usedBefore = f->fiTransUsedBlocks;

      trans.StartNested(false);
      poke(f, &trans, 1, 200, 0xA1);           // a byte
      poke(f, &trans, 2, 4000, 0xA2);          // a byte near the end
      zvWriteBlockFill(fBM.get(), f, &trans, 3, 0xA3); // the whole block
      fBM->DiscardBlock(f, 4, &trans);
      const TzvBlockNumber second = NewBlock(f, &trans, 0xA6); // the header changes in place
      fBM->DiscardBlock(t, 1, &trans);         // a temporary block's memory goes with its discard
      poke(t, &trans, 2, 300, 0xB2);
      EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
      EXPECT_EQ(CopyLevels(f, 0), (std::vector<int32_t>{1, 0}));
      EXPECT_EQ(f->fiTransUsedBlocks, usedBefore + 1);
      if (c.Above != 0) {
        trans.StartNested(false);
        poke(f, &trans, 1, 201, 0xC1); // a copy of its own over the changed copy
        poke(f, &trans, 5, 202, 0xC5); // over a copy this level's parent did not change
        EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{2, 1, 0}));
        if (c.Above == 1)
          trans.Commit();
        else
          trans.Rollback();
        EXPECT_EQ(ByteOf(f, &trans, 1), 0x11); // byte 100 as before
      }
      expected = images(f, &trans, second);
      EXPECT_EQ(expected[1][200], 0xA1);
      EXPECT_EQ(expected[1][201], c.Above == 1 ? 0xC1 : 0x11);
      EXPECT_EQ(expected[2][4000], 0xA2);
      EXPECT_EQ(expected[5][202], c.Above == 1 ? 0xC5 : 0x15);
      EXPECT_EQ(images(f, &other, 6), committed); // others see the committed images throughout
      if (c.End == TEnd::FreeTransaction) continue; // the level goes with the transaction
      if (c.End == TEnd::Rollback) {
        trans.Rollback();
        EXPECT_EQ(images(f, &trans, first), before);
        EXPECT_EQ(images(t, &trans, 2), beforeTemp);
        EXPECT_EQ(f->fiTransUsedBlocks, usedBefore);
        for (TzvBlockNumber n = 0; n <= 3; ++n)
          EXPECT_EQ(CopyLevels(f, n), (std::vector<int32_t>{0})) << "block " << n;
        EXPECT_FALSE(Cached(f, second));
      } else {
        trans.Commit();
        EXPECT_EQ(images(f, &trans, second), expected);
        EXPECT_EQ(f->fiTransUsedBlocks, usedBefore + 1);
        EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
      }
      EXPECT_EQ(images(f, &other, 6), committed);
      trans.Rollback(); // level 0: nothing reaches the file
    }
    EXPECT_EQ(images(f, &other, 6), committed);
    EXPECT_EQ(images(f, nullptr, 6), committed);
    EXPECT_EQ(fBM->BookkeepingBytes(), bookkeeping);
    EXPECT_EQ(fBM->bmTempStore->tsResidentBytes.load(), resident);
  }
}

// The same over copies that went to the temporary storage, for more blocks than a level keeps images of: the level
// keeps the images of the first ones and makes copies of its own for the rest. Rolled back, every block is as the
// level below left it; committed, as the level made it; the level-0 commit then writes exactly that.
TEST_F(TransactionTest, ALevelOverSpilledCopiesBeyondItsSavedImagesRollsBackAndCommitsEveryBlock) {
  constexpr uint32_t kBlocks = 201;
  TzvMapTempStorage* store = UseMapTempStorage(100000);
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/spilled.dat", 16);
  TzvTestTransaction trans(fBM.get());
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    zvWriteBlockFill(fBM.get(), f, &trans, n, static_cast<uint8_t>(n));
  ASSERT_GT(store->Stored(), 100) << "the level-0 copies did not spill";
  const auto byteAt = [&](TzvBlockNumber aNumber, std::size_t aAt) {
    return zvReadBlockCopy(fBM.get(), f, &trans, aNumber)[aAt];
  };
  const auto changeLevel = [&](uint8_t aValue) {
    trans.StartNested(false);
    for (TzvBlockNumber n = 1; n < kBlocks; n += 2) {
      TzvReleaseMethod release;
      PzvBlock image = fBM->GetBlock(f, &trans, n, true, release);
      image[64 + n] = aValue;
      release(image);
    }
    fBM->Lock();
    EXPECT_EQ(trans.btTransLevelsTail->tlSavedCount, TzvBufferManager::bmcSavedImagesPerLevel);
    fBM->Unlock();
    EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(CopyLevels(f, kBlocks - 2), (std::vector<int32_t>{1, 0}));
  };
  changeLevel(0xEE);
  trans.Rollback();
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    const std::vector<uint8_t> image = zvReadBlockCopy(fBM.get(), f, &trans, n);
    ASSERT_EQ(std::count(image.begin() + zvcBlockCommonHeaderSize, image.end(), static_cast<uint8_t>(n)),
              static_cast<std::ptrdiff_t>(image.size() - zvcBlockCommonHeaderSize))
        << "block " << n;
  }
  changeLevel(0xDD);
  trans.Commit();
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    ASSERT_EQ(byteAt(n, 64 + n), n % 2 == 1 ? 0xDD : n) << "block " << n;
    ASSERT_EQ(byteAt(n, 63 + n), static_cast<uint8_t>(n)) << "block " << n;
  }
  trans.Commit();
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    const std::vector<uint8_t> image = f->DiskBlock(n);
    ASSERT_EQ(image[64 + n], n % 2 == 1 ? 0xDD : n) << "block " << n;
    ASSERT_EQ(image[63 + n], static_cast<uint8_t>(n)) << "block " << n;
  }
}

// Statement after statement over the same blocks: the memory of each saved image whose level committed stays with
// its copy (for at most bmcSavedSpares copies, the oldest going first) and the next level's saved image of the block
// is copied into it. Every level that rolls back must get exactly the images the levels before it left (one byte
// differs between them, so a saved image left over from an earlier level shows), over copies the temporary storage
// holds too; others see only the committed images, and the kept memory goes with the transaction however it ends.
TEST_F(TransactionTest, KeptSavedImageMemoryAlwaysHoldsTheImageFromJustBeforeItsLevel) {
  constexpr uint32_t kBlocks = 41;
  TzvMapTempStorage* store = UseMapTempStorage(100000);
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/kept.dat", 16);
  enum class TEnd { Commit, Rollback, FreeTransaction };
  for (const TEnd end : {TEnd::Commit, TEnd::Rollback, TEnd::FreeTransaction}) {
    SCOPED_TRACE(static_cast<int>(end));
    const int64_t bookkeeping = fBM->BookkeepingBytes();
    const int64_t resident = fBM->bmTempStore->tsResidentBytes.load();
    std::vector<std::vector<uint8_t>> committed(kBlocks);
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      committed[n] = zvReadBlockCopy(fBM.get(), f, nullptr, n);
    {
      TzvTestTransaction trans(fBM.get());
      TzvTestTransaction other(fBM.get());
      std::vector<std::vector<uint8_t>> model(kBlocks);
      for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
        zvWriteBlockFill(fBM.get(), f, &trans, n, static_cast<uint8_t>(n));
        model[n] = zvReadBlockCopy(fBM.get(), f, &trans, n);
      }
      ASSERT_GT(store->Stored(), 0) << "no copy went to the temporary storage";
      for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        // The first rounds change the same six blocks (their kept memory is used again and again), the later ones
        // a window of eight moving over all forty (more copies than keep memory: the oldest lose theirs).
        std::vector<TzvBlockNumber> blocks{1, 2, 3, 5, 8, 13};
        if (round >= 24) {
          blocks.clear();
          for (uint32_t k = 0; k < 8; ++k)
            blocks.push_back((static_cast<uint32_t>(round) * 3 + k) % (kBlocks - 1) + 1);
        }
        trans.StartNested(false);
        std::vector<std::vector<uint8_t>> changed = model;
        for (const TzvBlockNumber n : blocks) {
          const std::size_t at = 64 + (static_cast<std::size_t>(round) * 37 + n * 11) % (changed[n].size() - 64);
          const auto value = static_cast<uint8_t>(0x80 + round);
          TzvReleaseMethod release;
          PzvBlock image = fBM->GetBlock(f, &trans, n, true, release);
          image[at] = value;
          release(image);
          changed[n][at] = value;
        }
        if (round % 3 == 2) {
          trans.Rollback();
        } else {
          trans.Commit();
          model = changed;
        }
        for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
          ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &trans, n), model[n]) << "block " << n;
          ASSERT_EQ(CopyLevels(f, n), (std::vector<int32_t>{0})) << "block " << n;
        }
        fBM->Lock();
        EXPECT_LE(fBM->bmSavedSpareCount, TzvBufferManager::bmcSavedSpares);
        if (round % 3 != 2) {
          EXPECT_GE(fBM->bmSavedSpareCount, 6u);
        }
        fBM->Unlock();
      }
      for (TzvBlockNumber n = 1; n < kBlocks; ++n)
        ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), committed[n]) << "block " << n;
      if (end == TEnd::FreeTransaction) {
        // A level open over the copies, with saved images and kept memory, when the transaction goes.
        trans.StartNested(false);
        for (const TzvBlockNumber n : {1u, 2u, 3u})
          zvWriteBlockFill(fBM.get(), f, &trans, n, 0xEE);
      } else if (end == TEnd::Commit) {
        trans.Commit();
        for (TzvBlockNumber n = 1; n < kBlocks; ++n)
          ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), model[n]) << "block " << n;
      } else {
        trans.Rollback();
        for (TzvBlockNumber n = 1; n < kBlocks; ++n)
          ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), committed[n]) << "block " << n;
      }
    }
    fBM->Lock();
    EXPECT_EQ(fBM->bmSavedSpareCount, 0u);
    EXPECT_EQ(fBM->bmSavedSparesHead, nullptr);
    fBM->Unlock();
    // A level-0 rollback leaves the cache as it was (a commit leaves new committed images cached, and a freed
    // transaction's copies may have pushed clean images out).
    if (end == TEnd::Rollback) {
      EXPECT_EQ(fBM->BookkeepingBytes(), bookkeeping);
      EXPECT_EQ(fBM->bmTempStore->tsResidentBytes.load(), resident);
    }
  }
}

// Statement levels moving over more blocks than memory is kept for: a copy without kept memory of its own takes
// the oldest kept memory of another copy (here of the other file's blocks as well) instead of new memory. Every
// level that rolls back gets back exactly the images the levels before it left, every committed level's changes
// stay, others see only the committed images, and the cache's bookkeeping and resident bytes end as they started.
TEST_F(TransactionTest, SavedImageMemoryPassingBetweenCopiesKeepsEveryLevelsImages) {
  constexpr uint32_t kBlocks = 13;
  TzvMemoryBlockFile* files[] = {OpenDiskFile(kBlocks, u"/data/pass-a.dat"), OpenDiskFile(kBlocks, u"/data/pass-b.dat")};
  std::vector<std::vector<uint8_t>> committed[2];
  for (int f = 0; f < 2; ++f)
    for (TzvBlockNumber n = 0; n < kBlocks; ++n)
      committed[f].push_back(zvReadBlockCopy(fBM.get(), files[f], nullptr, n));
  // With every committed image cached.
  const int64_t bookkeeping = fBM->BookkeepingBytes();
  const int64_t resident = fBM->bmTempStore->tsResidentBytes.load();
  {
    TzvTestTransaction trans(fBM.get());
    TzvTestTransaction other(fBM.get());
    std::vector<std::vector<uint8_t>> model[2];
    for (int f = 0; f < 2; ++f)
      for (TzvBlockNumber n = 0; n < kBlocks; ++n) {
        if (n > 0) zvWriteBlockFill(fBM.get(), files[f], &trans, n, static_cast<uint8_t>(16 * f + n));
        model[f].push_back(zvReadBlockCopy(fBM.get(), files[f], &trans, n));
      }
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      // Ten blocks a level, a window moving over both files' twenty-four: more than the kept memory's bound.
      trans.StartNested(false);
      auto changed = std::to_array({model[0], model[1]});
      for (uint32_t k = 0; k < 10; ++k) {
        const uint32_t i = (static_cast<uint32_t>(round) * 7 + k) % (2 * (kBlocks - 1));
        const int f = static_cast<int>(i / (kBlocks - 1));
        const TzvBlockNumber n = i % (kBlocks - 1) + 1;
        const std::size_t at = 64 + (static_cast<std::size_t>(round) * 53 + n * 17) % (changed[f][n].size() - 64);
        TzvReleaseMethod release;
        PzvBlock image = fBM->GetBlock(files[f], &trans, n, true, release);
        image[at] = static_cast<uint8_t>(0x80 + round);
        release(image);
        changed[f][n][at] = static_cast<uint8_t>(0x80 + round);
      }
      if (round % 3 == 1) {
        trans.Rollback();
      } else {
        trans.Commit();
        model[0] = changed[0];
        model[1] = changed[1];
      }
      for (int f = 0; f < 2; ++f)
        for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
          ASSERT_EQ(zvReadBlockCopy(fBM.get(), files[f], &trans, n), model[f][n]) << "file " << f << " block " << n;
          ASSERT_EQ(CopyLevels(files[f], n), (std::vector<int32_t>{0})) << "file " << f << " block " << n;
        }
      fBM->Lock();
      EXPECT_LE(fBM->bmSavedSpareCount, TzvBufferManager::bmcSavedSpares);
      fBM->Unlock();
    }
    for (int f = 0; f < 2; ++f)
      for (TzvBlockNumber n = 0; n < kBlocks; ++n)
        ASSERT_EQ(zvReadBlockCopy(fBM.get(), files[f], &other, n), committed[f][n]) << "file " << f << " block " << n;
    trans.Rollback();
  }
  for (int f = 0; f < 2; ++f)
    for (TzvBlockNumber n = 0; n < kBlocks; ++n)
      ASSERT_EQ(zvReadBlockCopy(fBM.get(), files[f], nullptr, n), committed[f][n]) << "file " << f << " block " << n;
  fBM->Lock();
  EXPECT_EQ(fBM->bmSavedSpareCount, 0u);
  fBM->Unlock();
  EXPECT_EQ(fBM->BookkeepingBytes(), bookkeeping);
  EXPECT_EQ(fBM->bmTempStore->tsResidentBytes.load(), resident);
}

// Statement levels over blocks fetched for declared changes keep only the declared bytes of the image from before
// (with the memory kept from the block's last statement, whose bytes are two statements old). Every way the rest of
// the image can still change must first save it: a fetch that declares nothing, a level further up that copies the
// block and folds its changes back, a discard, and a rollback of a copy that went to the temporary storage meanwhile.
// Each case changes bytes in and around its declared ranges; rolled back, the block is exactly as the levels before
// left it, committed, exactly as changed. A save that misses one byte shows as a difference.
TEST_F(TransactionTest, DeclaredChangesKeepEveryByteOfTheirLevelsImage) {
  constexpr uint32_t kBlocks = 41;
  TzvMapTempStorage* store = UseMapTempStorage(100000);
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/declared.dat", 16);
  enum class TThen { Nothing, Undeclared, LevelAbove, Discard, Spill };
  struct TCase {
    const char* Name;
    uint32_t Head;                                     // declared with the fetch
    std::vector<std::pair<uint32_t, uint32_t>> Ranges; // declared and written, in this order
    TThen Then;
    bool Partly; // the level's saved image starts with the head alone
  };
  const std::vector<TCase> cases = {
      {"head and a span", 0, {{0, 40}, {2000, 2100}}, TThen::Nothing, true},
      {"a fetch's head and a span", 48, {{0, 48}, {2000, 2100}}, TThen::Nothing, true},
      {"two spans apart", 0, {{3000, 3010}, {1000, 1010}}, TThen::Nothing, true},
      {"a span, then the head", 0, {{4000, 4096}, {16, 20}, {100, 164}}, TThen::Nothing, true},
      {"overlapping ranges", 16, {{500, 600}, {550, 700}, {450, 520}}, TThen::Nothing, true},
      {"a span reaching the head", 32, {{1200, 1300}, {40, 1250}}, TThen::Nothing, true},
      {"a head of the whole block", 4096, {{10, 20}}, TThen::Nothing, false},
      {"then a fetch declaring nothing", 0, {{200, 210}}, TThen::Undeclared, true},
      {"then a level above", 0, {{300, 310}}, TThen::LevelAbove, true},
      {"then a discard", 0, {{400, 410}}, TThen::Discard, true},
      {"then a spill", 0, {{900, 910}}, TThen::Spill, true},
  };
  TzvTestTransaction trans(fBM.get());
  TzvTestTransaction other(fBM.get());
  std::vector<std::vector<uint8_t>> committed(kBlocks), model(kBlocks);
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    committed[n] = zvReadBlockCopy(fBM.get(), f, nullptr, n);
    zvWriteBlockFill(fBM.get(), f, &trans, n, static_cast<uint8_t>(n));
    model[n] = zvReadBlockCopy(fBM.get(), f, &trans, n);
  }
  TzvBlockAccess access(f, nullptr, u"t", 0);
  const auto partly = [&](TzvBlockNumber aNumber) {
    fBM->Lock();
    TzvReadOnlyBlock* b = fBM->bmFindBlock(f, aNumber);
    const bool result = b != nullptr && b->robBlockListTail != nullptr && b->robBlockListTail->mbSavedPartly;
    fBM->Unlock();
    return result;
  };
  uint8_t value = 0x80;
  for (const TCase& c : cases)
    for (const bool commit : {false, true})
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(c.Name) + (commit ? ", committed" : ", rolled back") + ", round " +
                     std::to_string(round));
        const TzvBlockNumber n = 1 + static_cast<TzvBlockNumber>(&c - cases.data());
        const bool last = round == 2;
        {
          // A committed statement first: its saved image's memory stays with the copy for the next one (a rolled
          // back level's becomes the copy's image). It changes a byte in every 61, so that the kept memory differs
          // from the image everywhere: a byte the next level counts as saved without copying it shows.
          trans.StartNested(false);
          TzvReleaseMethod release;
          PzvBlock image = access.GetBlockForDeclaredChanges(&trans, n, 0, 4096, release);
          ++value;
          for (uint32_t i = 50 + static_cast<uint32_t>(round); i < 4096; i += 61)
            image[i] = model[n][i] = static_cast<uint8_t>(value + i);
          release(image);
          trans.Commit();
        }
        trans.StartNested(false);
        std::vector<uint8_t> changed = model[n];
        TzvReleaseMethod release;
        PzvBlock image = access.GetBlockForDeclaredChanges(&trans, n, 0, c.Head, release);
        EXPECT_EQ(partly(n), c.Partly);
        for (const auto& [from, to] : c.Ranges) {
          if (to > c.Head) zvWillChangeBlock(release, from, to);
          ++value;
          // The block's common header (its own number, which every fetch checks) stays.
          for (uint32_t i = std::max<uint32_t>(from, zvcBlockCommonHeaderSize); i < to; ++i) {
            image[i] = static_cast<uint8_t>(value + i);
            changed[i] = image[i];
          }
        }
        release(image);
        if (last && c.Then == TThen::Undeclared) {
          TzvReleaseMethod plain;
          PzvBlock again = fBM->GetBlock(f, &trans, n, true, plain);
          EXPECT_FALSE(partly(n));
          again[4095] = changed[4095] = 0x11;
          again[201] = changed[201] = 0x12;
          plain(again);
        } else if (last && c.Then == TThen::LevelAbove) {
          trans.StartNested(false);
          TzvReleaseMethod plain;
          PzvBlock above = fBM->GetBlock(f, &trans, n, true, plain);
          above[3500] = changed[3500] = 0x21;
          plain(above);
          trans.Commit(); // folded into the level's copy
        } else if (last && c.Then == TThen::Discard) {
          fBM->DiscardBlock(f, n, &trans);
          EXPECT_FALSE(partly(n));
          changed.assign(changed.size(), 0);
        } else if (last && c.Then == TThen::Spill) {
          const int64_t storedBefore = store->Stored();
          for (TzvBlockNumber k = 1; k < kBlocks; ++k)
            if (k != n) (void)zvReadBlockCopy(fBM.get(), f, &trans, k);
          fBM->Lock();
          TzvReadOnlyBlock* b = fBM->bmFindBlock(f, n);
          const bool spilled = b->robBlockListTail->boCacheBlock->State() == TzvCacheBlockState::cbsStored;
          fBM->Unlock();
          EXPECT_TRUE(spilled) << "stored before: " << storedBefore;
        }
        if (commit) {
          trans.Commit();
          model[n] = changed;
        } else {
          trans.Rollback();
        }
        const std::vector<uint8_t> now = zvReadBlockCopy(fBM.get(), f, &trans, n);
        if (c.Then == TThen::Discard && last && commit) {
          EXPECT_EQ(std::count(now.begin(), now.end(), 0), static_cast<std::ptrdiff_t>(now.size()));
          model[n] = now;
        } else {
          ASSERT_EQ(now, model[n]);
        }
        EXPECT_EQ(CopyLevels(f, n), (std::vector<int32_t>{0}));
        ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), committed[n]);
      }
  trans.Rollback();
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, nullptr, n), committed[n]) << "block " << n;
}

// A transaction writes a block twice, starts a nested level at once and writes the block twice there, plainly or
// declaring its changes: each level's second write is served from the level's own copy without the lock, the nested
// level's first must copy or save the block before it changes. Rolled back, the level below's version comes back;
// folded, the nested one stays; another session reads only committed versions throughout. A write that takes the
// level below's copy as its own level's changes that copy in place, and the rollback leaves the nested bytes behind.
TEST_F(TransactionTest, ANestedLevelsWritesOfABlockJustChangedBelowRollBackToTheLevelBelow) {
  constexpr uint32_t kBlocks = 9;
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/nested.dat", 64);
  TzvBlockAccess access(f, nullptr, u"t", 0);
  struct TCase {
    const char* Name;
    bool Force;    // StartNested's argument
    bool Declared; // the nested writes declare their changes
    bool Fold;     // the nested level commits into the one below
  };
  const TCase cases[] = {
      {"plain, rolled back", false, false, false},
      {"plain, folded", false, false, true},
      {"forced, plain, rolled back", true, false, false},
      {"declared, rolled back", false, true, false},
      {"declared, folded", false, true, true},
      {"forced, declared, rolled back", true, true, false},
  };
  TzvTestTransaction other(fBM.get());
  std::vector<std::vector<uint8_t>> committed(kBlocks);
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    committed[n] = zvReadBlockCopy(fBM.get(), f, nullptr, n);
  uint8_t fill = 0x10;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvTestTransaction writer(fBM.get());
    std::vector<std::vector<uint8_t>> latest = committed;
    for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
      const uint8_t below = ++fill, nested = ++fill;
      zvWriteBlockFill(fBM.get(), f, &writer, n, below);
      zvWriteBlockFill(fBM.get(), f, &writer, n, below);
      const std::vector<uint8_t> levelBelow = zvReadBlockCopy(fBM.get(), f, &writer, n);
      writer.StartNested(c.Force);
      std::vector<uint8_t> changed = levelBelow;
      for (uint8_t write = 0; write < 2; ++write) {
        TzvReleaseMethod release;
        PzvBlock image = c.Declared ? access.GetBlockForDeclaredChanges(&writer, n, 0, 0, release)
                                    : fBM->GetBlock(f, &writer, n, true, release);
        if (c.Declared) zvWillChangeBlock(release, 100, 200);
        for (uint32_t i = 100; i < 200; ++i)
          image[i] = changed[i] = static_cast<uint8_t>(nested + write + i);
        release(image);
      }
      EXPECT_EQ(zvReadBlockCopy(fBM.get(), f, &writer, n), changed) << "block " << n;
      EXPECT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), committed[n]) << "block " << n;
      if (c.Fold)
        writer.Commit();
      else
        writer.Rollback();
      latest[n] = c.Fold ? changed : levelBelow;
      ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &writer, n), latest[n]) << "block " << n;
      EXPECT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), committed[n]) << "block " << n;
    }
    writer.Commit();
    committed = latest;
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &other, n), committed[n]) << "block " << n;
  }
}

// A writer holds blocks of a file for its writes (written four times each); the file is closed in the transaction,
// which drops the writer's changes of it, and the same file object is opened again, so that its blocks have the
// number and file of the held ones. The writer's next writes and reads are of the reopened blocks (the disk's images
// changed anew), another session sees the disk's images until the commit and the writer's after it, and nothing is
// held after the commit. An entry left from the closed file names a dropped object with the same file and number:
// taken on those alone, its image would be written and read.
TEST_F(TransactionTest, AFileClosedAndReopenedInATransactionIsNotServedTheBlocksHeldForItBefore) {
  constexpr uint32_t kBlocks = 6;
  TzvMemoryBlockFile* f = OpenDiskFile(kBlocks, u"/data/reopened.dat");
  TzvTestTransaction other(fBM.get());
  TzvTestTransaction writer(fBM.get());
  for (uint8_t write = 0; write < 4; ++write)
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      zvWriteBlockFill(fBM.get(), f, &writer, n, static_cast<uint8_t>(0x10 + write));
  ASSERT_GT(writer.btHeldCount, 0u);
  fBM->RemoveFile(f);
  Register(f);
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    EXPECT_EQ(ByteOf(f, &writer, n), Fill(n)) << "block " << n << " before the writer's new changes";
  for (uint8_t write = 0; write < 4; ++write)
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      zvWriteBlockFill(fBM.get(), f, &writer, n, static_cast<uint8_t>(0x20 + write));
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    EXPECT_EQ(ByteOf(f, &writer, n), 0x23) << "block " << n;
    EXPECT_EQ(ByteOf(f, &other, n), Fill(n)) << "block " << n;
  }
  writer.Commit();
  EXPECT_EQ(writer.btHeldCount, 0u);
  EXPECT_EQ(fBM->HeldCopies(), 0);
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    EXPECT_EQ(ByteOf(f, &other, n), 0x23) << "block " << n << " after the commit";
  other.Commit();
}

// A writer changes each of its blocks twice in a row: the first write makes the copy under the lock and the second
// finds that copy newest in the cache's list, which the writer's window serves without a hit to count. The block
// written the locked way is held all the same, and its later writes need neither window nor lock. Checked against a
// model: the writer reads its newest version throughout, a nested level's changes go with its rollback, another
// transaction reads the committed images until the commit and the writer's after it, and nothing stays held.
TEST_F(TransactionTest, BlocksAWriterChangesTheLockedWayAreHeldForItsNextWrites) {
  constexpr uint32_t kBlocks = 48;
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/locked.dat", 1024);
  TzvTestTransaction other(fBM.get());
  TzvTestTransaction writer(fBM.get());
  std::vector<uint8_t> latest(kBlocks), committed(kBlocks);
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    latest[n] = committed[n] = Fill(n);
    ASSERT_EQ(ByteOf(f, &other, n), Fill(n)); // the thread's reader slot, which the writer's window needs
  }
  // Each block aWrites times in a row, from aFirst on in steps of aStep.
  const auto writeBlocks = [&](uint8_t aBase, TzvBlockNumber aFirst, TzvBlockNumber aStep, int aWrites,
                               std::vector<uint8_t>& aVersions) {
    for (TzvBlockNumber n = aFirst; n < kBlocks; n += aStep)
      for (int w = 0; w < aWrites; ++w) {
        const auto fill = static_cast<uint8_t>(aBase + n + w);
        zvWriteBlockFill(fBM.get(), f, &writer, n, fill);
        aVersions[n] = fill;
      }
  };
  const auto expectVersions = [&](const std::vector<uint8_t>& aWriter, const char* aWhen) {
    for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
      ASSERT_EQ(ByteOf(f, &writer, n), aWriter[n]) << "block " << n << " " << aWhen;
      ASSERT_EQ(ByteOf(f, &other, n), committed[n]) << "block " << n << " " << aWhen;
    }
  };
  // The entries come with the writer's first window write, block 1's third; every other block is written twice in a
  // row, the first time the locked way.
  writeBlocks(0x10, 1, kBlocks, 3, latest);
  const uint64_t hitsBefore = writer.btHeldHits;
  writeBlocks(0x20, 2, 1, 2, latest);
  EXPECT_GT(writer.btHeldCount, 0u) << "no block written the locked way was held";
  EXPECT_GT(writer.btHeldHits, hitsBefore) << "no second write was served by the entries";
  expectVersions(latest, "after two writes of each");

  writer.StartNested(false);
  std::vector<uint8_t> nested = latest;
  writeBlocks(0x60, 2, 3, 3, nested);
  expectVersions(nested, "in the nested level");
  writer.Rollback();
  expectVersions(latest, "after the nested level's rollback");
  writeBlocks(0xA0, 1, 2, 3, latest);
  expectVersions(latest, "after the writes following the rollback");

  writer.Commit();
  EXPECT_EQ(writer.btHeldCount, 0u);
  EXPECT_EQ(fBM->HeldCopies(), 0);
  committed = latest;
  expectVersions(latest, "after the commit");
  other.Commit();
}

// A writer's second write of a block after other blocks' writes finds its copy with no hits yet, in the newer half of
// the cache's list: a window serves it and counts the hit, once, both on the cache's count and on the copy's note, as
// the locked way would (a copy that kept no hit would look never used to the replacement pass). Each second write but
// the newest block's (last in the list: no hit to count) adds one hit; the writer reads its versions, another
// transaction the committed images until the commit and the writer's after it.
TEST_F(TransactionTest, ABlocksSecondWriteInAWindowCountsTheCopysFirstHitOnce) {
  constexpr uint32_t kBlocks = 48, kFileBlocks = 400;
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kFileBlocks, u"/data/second.dat", 4096);
  TzvTestTransaction other(fBM.get());
  TzvTestTransaction writer(fBM.get());
  std::vector<uint8_t> latest(kBlocks), committed(kBlocks);
  // The file's blocks read first: the thread's reader slot, which the writer's window needs, and a list long enough
  // that the copies stay in its newer half.
  for (TzvBlockNumber n = 1; n < kFileBlocks; ++n)
    ASSERT_EQ(ByteOf(f, &other, n), Fill(n)) << "block " << n;
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    latest[n] = committed[n] = Fill(n);
  const auto writeAll = [&](uint8_t aBase) {
    for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
      const auto fill = static_cast<uint8_t>(aBase + n);
      zvWriteBlockFill(fBM.get(), f, &writer, n, fill);
      latest[n] = fill;
    }
  };
  const auto mappedHits = [&] {
    return fBM->BlockCacheHits(TzvCacheBlockState::cbsMapped, false, false) +
           fBM->BlockCacheHits(TzvCacheBlockState::cbsMapped, true, false);
  };
  const auto noteHits = [&](TzvBlockNumber aNumber) {
    fBM->Lock();
    const TzvReadOnlyBlock* b = fBM->bmFindBlock(f, aNumber);
    const uint32_t hits = b != nullptr ? b->robOwnHits : 0;
    fBM->Unlock();
    return hits;
  };
  writeAll(0x10); // the copies made under the lock, with no hits
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    ASSERT_EQ(noteHits(n), 0u) << "block " << n << " after its first write";
  const int64_t hitsBefore = mappedHits(), windowsBefore = fBM->ReadWindowHits();
  writeAll(0x60);
  EXPECT_EQ(mappedHits() - hitsBefore, int64_t{kBlocks} - 2) << "one hit for each second write";
  EXPECT_EQ(fBM->ReadWindowHits() - windowsBefore, int64_t{kBlocks} - 2) << "second writes taken the locked way";
  for (TzvBlockNumber n = 1; n + 1 < kBlocks; ++n)
    ASSERT_EQ(noteHits(n), 1u) << "block " << n << " after its second write";
  for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
    ASSERT_EQ(ByteOf(f, &writer, n), latest[n]) << "block " << n;
    ASSERT_EQ(ByteOf(f, &other, n), committed[n]) << "block " << n;
  }
  writeAll(0xB0);
  writer.Commit();
  EXPECT_EQ(fBM->HeldCopies(), 0);
  for (TzvBlockNumber n = 1; n < kBlocks; ++n)
    ASSERT_EQ(ByteOf(f, &other, n), latest[n]) << "block " << n << " after the commit";
  other.Commit();
}

// A large transaction's first copy takes the committed memory over: the copy joins the used list and the committed
// object leaves it as when its memory goes anywhere else, into the tracked list of the mapped tier when it had hits
// there (what a later read of it from the file finds and counts), and the list's pages stay with the memory. Blocks
// read twice before (hits) and once (none), then the transaction rolled back or committed: the lists hold what they
// count at each step, another transaction reads the committed images throughout (from the file again where the copy
// took them) and the writer's after its commit.
TEST_F(TransactionTest, AFirstCopyTakingTheCommittedMemoryFilesBothObjectsAsAnyMove) {
  constexpr uint32_t kBlocks = 40;
  const uint32_t bulk = zvsrSetBulkChangeBlocks(0);
  struct TzvRestore {
    uint32_t Saved;
    ~TzvRestore() { zvsrSetBulkChangeBlocks(Saved); }
  } restore{bulk};
  const auto listPages = [&](int aKind) {
    fBM->Lock();
    const int32_t pages = aKind == zvcListUsed ? fBM->bmUsedPages(TzvCacheBlockState::cbsMapped)
                                               : fBM->bmTrackedPages(TzvCacheBlockState::cbsMapped);
    fBM->Unlock();
    return int64_t{pages};
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, commit ? u"/data/taken2.dat" : u"/data/taken1.dat", 4096);
    TzvTestTransaction other(fBM.get());
    // Every block read once, then those below kBlocks / 2 again (a hit each: no longer last in their list).
    for (int read = 0; read < 2; ++read)
      for (TzvBlockNumber n = 1; n < (read == 0 ? kBlocks : kBlocks / 2); ++n)
        ASSERT_EQ(ByteOf(f, &other, n), Fill(n)) << "block " << n;
    ASSERT_EQ(fBM->CheckLists(), "");
    const int64_t taken = zvsrFirstCopiesTaken(), used = listPages(zvcListUsed), tracked = listPages(zvcListTracked);
    {
      TzvTestTransaction writer(fBM.get());
      for (TzvBlockNumber n = 1; n < kBlocks; ++n)
        zvWriteBlockFill(fBM.get(), f, &writer, n, static_cast<uint8_t>(0xC0 + n));
      EXPECT_EQ(zvsrFirstCopiesTaken() - taken, int64_t{kBlocks} - 1) << "every first copy took the memory over";
      EXPECT_EQ(listPages(zvcListUsed), used) << "the memory's pages left the used lists or came twice";
      EXPECT_EQ(listPages(zvcListTracked) - tracked, int64_t{kBlocks} / 2 - 1) << "the blocks with hits tracked";
      ASSERT_EQ(fBM->CheckLists(), "") << "after the first copies";
      for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
        ASSERT_EQ(ByteOf(f, &writer, n), 0xC0 + n) << "block " << n;
        ASSERT_EQ(ByteOf(f, &other, n), Fill(n)) << "block " << n;
      }
      ASSERT_EQ(fBM->CheckLists(), "") << "after the committed images were read again";
      if (commit)
        writer.Commit();
      else
        writer.Rollback();
    }
    ASSERT_EQ(fBM->CheckLists(), "") << "after the transaction";
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      ASSERT_EQ(ByteOf(f, &other, n), commit ? 0xC0 + n : Fill(n)) << "block " << n << " after the transaction";
    ASSERT_EQ(fBM->CheckLists(), "");
    other.Commit();
  }
}

// A writer whose hot blocks outnumber the first entries for held copies (keyed changes spread over several indices'
// leaves and the data blocks, each written many times in one transaction) gets more entries and holds them there; one
// with more hot blocks than those entries keep apart (several of them meet at most entries) gets more entries once
// again. Every read of the writer is its newest version, through the growths, a nested level rolled back (the level
// below's versions again) and one folded; another transaction reads the committed images until the commit and the
// writer's after it; nothing stays held after the commit, the holds dropped at the growths included.
TEST_F(TransactionTest, AWriterWithMoreHotBlocksThanItsFirstHeldEntriesHoldsThemInMoreEntries) {
  struct TCase {
    uint32_t Blocks;    // the writer's hot blocks are 1 .. Blocks - 1
    uint32_t HeldAbove; // it holds more than these after its rounds
    const char16_t* Name;
  };
  const TCase cases[] = {{200, TzvBaseTransaction::btcHeldCopies, u"/data/hot.dat"},
                         {800, TzvBaseTransaction::btcHeldCopiesLarge, u"/data/hotter.dat"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Blocks);
    // Blocks 1 .. kBlocks - 1 are written; the file's other blocks are read once first, so that the writer's copies
    // stay in the newer half of the cache's list, where a window serves their writes.
    const uint32_t kBlocks = c.Blocks, kFileBlocks = c.Blocks + 2200;
    TzvMemoryBlockFile* f = OpenUnderMappedBudget(kFileBlocks, c.Name, 8192);
    TzvTestTransaction other(fBM.get());
    TzvTestTransaction writer(fBM.get());
    std::vector<uint8_t> latest(kBlocks), committed(kBlocks);
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      latest[n] = committed[n] = Fill(n);
    // Every block once a round, in an order that spreads them (37 is prime to 199 and to 799); aEvery 2: every other
    // one.
    const auto writeRound = [&](uint8_t aRound, uint32_t aEvery, std::vector<uint8_t>& aVersions) {
      for (uint32_t i = 0; i < kBlocks - 1; ++i) {
        const TzvBlockNumber n = 1 + (i * 37) % (kBlocks - 1);
        if (n % aEvery != 0) continue;
        const auto fill = static_cast<uint8_t>(aRound * 11 + n);
        zvWriteBlockFill(fBM.get(), f, &writer, n, fill);
        aVersions[n] = fill;
      }
    };
    const auto expectVersions = [&](const char* aWhen) {
      for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
        ASSERT_EQ(ByteOf(f, &writer, n), latest[n]) << "block " << n << " " << aWhen;
        ASSERT_EQ(ByteOf(f, &other, n), committed[n]) << "block " << n << " " << aWhen;
      }
    };
    // Read first: the thread's reader slot, which the writer's window needs, is taken at its first read.
    expectVersions("before the writes");
    for (TzvBlockNumber n = kBlocks; n < kFileBlocks; ++n)
      ASSERT_EQ(ByteOf(f, &other, n), Fill(n)) << "block " << n;
    // Four blocks written again and again first: held in the first entries, given back when the entries grow.
    for (uint8_t write = 0; write < 4; ++write)
      for (TzvBlockNumber n = 1; n <= 4; ++n) {
        zvWriteBlockFill(fBM.get(), f, &writer, n, static_cast<uint8_t>(0x80 + write));
        latest[n] = static_cast<uint8_t>(0x80 + write);
      }
    EXPECT_GT(writer.btHeldCount, 0u) << "the four blocks held in the first entries";
    uint8_t round = 1;
    for (; round <= 10; ++round)
      writeRound(round, 1, latest);
    EXPECT_GT(writer.btHeldCount, c.HeldAbove) << "the hot blocks held in the grown entries";
    EXPECT_GT(writer.btHeldHits, 0u) << "writes served by the entries";
    expectVersions("after the rounds at level 1");

    writer.StartNested(false);
    std::vector<uint8_t> nested = latest;
    for (uint8_t r = 0; r < 3; ++r)
      writeRound(round++, 2, nested);
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      ASSERT_EQ(ByteOf(f, &writer, n), nested[n]) << "block " << n << " in the nested level";
    writer.Rollback();
    expectVersions("after the nested level's rollback");
    writeRound(round++, 1, latest);
    writeRound(round++, 1, latest);
    expectVersions("after the rounds following the rollback");

    writer.StartNested(false);
    writeRound(round++, 2, latest);
    writeRound(round++, 2, latest);
    writer.Commit();
    expectVersions("after the nested level's fold");
    writeRound(round++, 1, latest);

    writer.Commit();
    EXPECT_EQ(writer.btHeldCount, 0u);
    EXPECT_EQ(fBM->HeldCopies(), 0);
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      ASSERT_EQ(ByteOf(f, &other, n), latest[n]) << "block " << n << " after the commit";
    other.Commit();
  }
}

TEST_F(TransactionTest, RollingBackANestedHeaderCopyResetsTheUsedBlocks) {
  TzvMemoryBlockFile* f = OpenDiskFile(3);
  TzvTestTransaction trans(fBM.get());
  NewBlock(f, &trans, 1); // level 0: 4 blocks
  trans.StartNested(false);
  NewBlock(f, &trans, 2);
  NewBlock(f, &trans, 3);
  EXPECT_EQ(f->fiTransUsedBlocks, 6u);
  trans.Rollback();
  EXPECT_EQ(f->fiTransUsedBlocks, 4u);
  trans.Rollback();
}

TEST_F(TransactionTest, VirtualNestingStepsNeitherCreateNorTouchLevels) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvTestTransaction trans(fBM.get());
  trans.StartNested(false);
  TzvBaseTransactionLevel* level1 = trans.btTransLevelsTail;
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x11);
  trans.MarkNoMoreNested();
  trans.StartNested(false);
  trans.StartNested(false);
  EXPECT_EQ(trans.Level(), 3);
  EXPECT_EQ(trans.btTransLevelsTail, level1);
  EXPECT_TRUE(trans.Nested());
  trans.Lock();
  EXPECT_FALSE(trans.IsLocked());
  trans.Unlock();
  trans.Commit();
  trans.Commit();
  EXPECT_EQ(trans.btTransLevelsTail, level1);
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{1}));
  trans.Lock();
  EXPECT_TRUE(trans.IsLocked());
  trans.Unlock();
  trans.Commit(); // acts on the real level
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
  EXPECT_FALSE(trans.Nested());

  trans.StartNested(false);
  trans.MarkNoMoreNested();
  trans.StartNested(false);
  trans.Rollback(); // a virtual step cannot be undone alone
  EXPECT_EQ(trans.CheckState(), zvrcTransactionCorrupt);
  trans.Rollback();
  trans.Rollback();
}

TEST_F(TransactionTest, CheckStateAndLevelMarksCountOnce) {
  TzvSessionStats stats(u"user", u"here");
  stats.Enter();
  TzvTestTransaction trans(fBM.get());
  EXPECT_EQ(trans.CheckState(), 0u);
  trans.StartNested(false);
  TzvBaseTransactionLevel* level1 = trans.btTransLevelsTail;
  trans.StartNested(false);
  level1->MarkDeadlock();
  level1->MarkDeadlock();
  EXPECT_TRUE(trans.btTransLevelsTail->tlState.Contains(TzvTransactionLevelState::tlsDeadlocked));
  EXPECT_FALSE(trans.btTransLevelsTail->tlPrev->tlPrev->tlState.Contains(TzvTransactionLevelState::tlsDeadlocked));
  EXPECT_EQ(trans.CheckState(), zvrcDeadlock);
  trans.MarkCorrupted();
  trans.MarkCorrupted();
  EXPECT_EQ(trans.CheckState(), zvrcDeadlock); // the deadlock is reported first
  EXPECT_EQ(fBM->TransDeadlockCount(), 1);
  EXPECT_EQ(fBM->TransCorruptedCount(), 1);
  const TzvSessionStatsCounters counters = stats.Update();
  EXPECT_EQ(counters[TzvSessionStatsCounter::sscTransDeadlock], 1);
  EXPECT_EQ(counters[TzvSessionStatsCounter::sscTransCorrupted], 1);
  EXPECT_NE(EzvBaseException(zvrcDeadlock)
                .Message()
                .find(u"A deadlock was detected. You need to rollback this "
                      u"transaction."),
            TzvString::npos);
  trans.Rollback();
  trans.Rollback();
  trans.Failed();
  EXPECT_EQ(trans.CheckState(), zvrcTransactionCorrupt);
  stats.Leave();
}

TEST_F(TransactionTest, CountersCountNestedAndTopLevelButNotSnapshots) {
  TzvSessionStats stats(u"user", u"here");
  stats.Enter();
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  {
    TzvTestTransaction trans(fBM.get());
    trans.StartNested(false);
    trans.Commit();
    trans.StartNested(false);
    trans.Rollback();
    fBM->CommitTransaction(&trans, nullptr, true); // a write-through call counts nothing
    zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x31);
    trans.Commit();
  }
  {
    TzvTestTransaction trans(fBM.get());
    trans.Rollback();
  }
  {
    TzvTestTransaction snapshot(fBM.get(), true);
    EXPECT_EQ(fBM->ActiveSnapShotCount(), 1);
    snapshot.Commit();
  }
  {
    TzvTestTransaction snapshot(fBM.get(), true);
    snapshot.Rollback();
  }
  EXPECT_EQ(fBM->ActiveSnapShotCount(), 0);
  EXPECT_EQ(fBM->TransNestedCommitCount(), 1);
  EXPECT_EQ(fBM->TransNestedRollbackCount(), 1);
  EXPECT_EQ(fBM->TransCommitCount(), 1);
  EXPECT_EQ(fBM->TransRollbackCount(), 1);
  const TzvSessionStatsCounters c = stats.Update();
  EXPECT_EQ(c[TzvSessionStatsCounter::sscTransNestedCommit], 1);
  EXPECT_EQ(c[TzvSessionStatsCounter::sscTransNestedRollback], 1);
  EXPECT_EQ(c[TzvSessionStatsCounter::sscTransCommit], 1);
  EXPECT_EQ(c[TzvSessionStatsCounter::sscTransRollback], 1);
  stats.Leave();
}

// ---- rollback of level 0 and deadlock victims
// ----------------------------------------------------------------------------

TEST_F(TransactionTest, TopLevelRollbackUndoesEverything) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  const std::vector<uint8_t> bytesBefore = f->Bytes;
  TzvTestTransaction trans(fBM.get());
  trans.btJournal = new TzvRecordingJournal(&fLog);
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x42);
  const TzvBlockNumber created = NewBlock(f, &trans, 0x43);
  trans.Rollback();
  EXPECT_EQ(fLog, (std::vector<std::string>{"Free"})); // freed without being written
  EXPECT_EQ(trans.btJournal, nullptr);
  EXPECT_EQ(CopyLevels(f, 2), std::vector<int32_t>{});
  EXPECT_FALSE(Cached(f, created));
  EXPECT_EQ(f->fiTrans, nullptr);
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  EXPECT_EQ(f->Bytes, bytesBefore);
}

TEST_F(TransactionTest, DeadlockVictimLevelsRollBackWithoutCountsAndKeepTheJournal) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvTestTransaction trans(fBM.get());
  trans.btJournal = new TzvRecordingJournal(&fLog);
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x51);
  trans.StartNested(false);
  TzvBaseTransactionLevel* victim = trans.btTransLevelsTail;
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x52);
  trans.StartNested(false);
  zvWriteBlockFill(fBM.get(), f, &trans, 1, 0x53);
  victim->MarkDeadlock();
  fBM->RollbackTransactionLevel(trans.btTransLevelsTail);
  fBM->RollbackTransactionLevel(victim);
  EXPECT_EQ(CopyLevels(f, 1), (std::vector<int32_t>{0}));
  EXPECT_EQ(CopyLevels(f, 2), std::vector<int32_t>{});
  EXPECT_NE(trans.btJournal, nullptr);
  EXPECT_EQ(fBM->TransNestedRollbackCount(), 0);
  EXPECT_EQ(trans.CheckState(), zvrcDeadlock);
  EXPECT_EQ(trans.Level(), 2); // the levels stay until the client rolls back
  fBM->RollbackTransactionLevel(nullptr);
  trans.Rollback();
  trans.Rollback();
  trans.Rollback();
}

// ---- level-0 commit
// ------------------------------------------------------------------------------------------------------

// Records each block's committed byte when the journal receives it.
class TzvImageCheckingJournal : public TzvRecordingJournal {
public:
  using TzvRecordingJournal::TzvRecordingJournal;
  void AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) override {
    TzvRecordingJournal::AddBlock(aTrans, aBlock);
    CommittedBytes.push_back(aBlock->boCacheBlock != nullptr ? aBlock->boCacheBlock->cbBlock[100] : 0);
  }
  std::vector<uint8_t> CommittedBytes;
};

TEST_F(TransactionTest, CommitJournalsInFirstDirtiedOrderBeforeAnyImageChanges) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(10, u"/data/b.dat");
  TzvMemoryBlockFile* t = NewTemporaryFile();
  Register(t);
  TzvTestTransaction trans(fBM.get());
  auto* journal = new TzvImageCheckingJournal(&fLog);
  trans.btJournal = journal;
  zvWriteBlockFill(fBM.get(), a, &trans, 5, 0x61);
  zvWriteBlockFill(fBM.get(), t, &trans, 4, 0x62);
  zvWriteBlockFill(fBM.get(), b, &trans, 3, 0x63);
  zvWriteBlockFill(fBM.get(), a, &trans, 9, 0x64);
  std::vector<uint8_t> committed;
  TzvFlushList list;
  fBM->CommitTransaction(&trans, &list, false);
  EXPECT_EQ(fLog, (std::vector<std::string>{"Prepare", "Add /data/a.dat:5", "Add /data/b.dat:3", "Add /data/a.dat:9",
                                            "Finalize"}));
  EXPECT_EQ(journal->CommittedBytes, (std::vector<uint8_t>{Fill(5), Fill(3), Fill(9)}));
  ASSERT_EQ(list.Count(), 2); // binding order, no temporary file
  EXPECT_EQ(list.File(0), a);
  EXPECT_EQ(list.File(1), b);
  EXPECT_EQ(list.flJournal, journal);
  EXPECT_EQ(ByteOf(a, nullptr, 5), 0x61); // visible before the flush
  EXPECT_EQ(a->DiskBlock(5)[100], Fill(5));
  list.Flush(false);
  EXPECT_EQ(a->DiskBlock(5)[100], 0x61);
  EXPECT_EQ(a->Written, (std::vector<TzvBlockNumber>{5, 9, 0})); // block 0 last
  EXPECT_EQ(b->Written, (std::vector<TzvBlockNumber>{3, 0}));
  EXPECT_EQ(a->Flushes, std::vector<bool>{true}); // fail-safe with a journal
  EXPECT_EQ(list.flJournal, nullptr);
  EXPECT_EQ(fLog.back(), "Free");
  delete trans.btTransLevelsTail;
}

TEST_F(TransactionTest, AFlushListKeepsEveryFileOfTheCommitInBindingOrder) {
  // From one file to more than the list keeps in place: each changed file is listed once, in the order the
  // transaction bound it, and the flush writes each of them (its header last); a list emptied for another takes new
  // files again from its first slot.
  int64_t named = 0;
  for (const int files : {1, 4, 5, 9}) {
    SCOPED_TRACE(files);
    std::vector<TzvMemoryBlockFile*> opened;
    for (int i = 0; i < files; ++i)
      opened.push_back(OpenDiskFile(4, u"/data/f" + zvIntToStr(named++) + u".dat"));
    TzvTestTransaction trans(fBM.get());
    for (int i = 0; i < files; ++i) {
      zvWriteBlockFill(fBM.get(), opened[static_cast<std::size_t>(i)], &trans, 2, static_cast<uint8_t>(0x20 + i));
      if (i % 2 == 0) zvWriteBlockFill(fBM.get(), opened[0], &trans, 3, static_cast<uint8_t>(0x40 + i));
    }
    TzvFlushList list;
    fBM->CommitTransaction(&trans, &list, false);
    ASSERT_EQ(list.Count(), files);
    for (int i = 0; i < files; ++i) {
      EXPECT_EQ(list.File(i), opened[static_cast<std::size_t>(i)]);
      EXPECT_TRUE(list.HasFile(opened[static_cast<std::size_t>(i)]));
    }
    list.Flush(false);
    for (int i = 0; i < files; ++i) {
      TzvMemoryBlockFile* f = opened[static_cast<std::size_t>(i)];
      EXPECT_EQ(f->DiskBlock(2)[100], 0x20 + i);
      ASSERT_FALSE(f->Written.empty());
      EXPECT_EQ(f->Written.back(), 0u);
    }
    list.ClearFiles();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(list.HasFile(opened[0]));
    list.AddFile(opened.back());
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.File(0), opened.back());
    list.ClearFiles();
    delete trans.btTransLevelsTail;
  }
}

TEST(SpareCopiesTest, ACopyBlockFreedTwiceEndsTheProcess) {
  // A thread keeps the blocks of its freed copies for its next ones: a block kept twice would be handed to two
  // copies at once.
  EXPECT_DEATH(
      {
        void* block = TzvModifiedBlock::operator new(sizeof(TzvModifiedBlock));
        TzvModifiedBlock::operator delete(block, sizeof(TzvModifiedBlock));
        TzvModifiedBlock::operator delete(block, sizeof(TzvModifiedBlock));
      },
      "");
}

TEST_F(TransactionTest, ARaisingJournalLeavesNothingCommitted) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvTestTransaction trans(fBM.get());
  trans.btJournal = new TzvRecordingJournal(&fLog, "Finalize");
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x71);
  TzvFlushList list;
  EXPECT_THROW(fBM->CommitTransaction(&trans, &list, false), EzvBaseJournalEngineException);
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  EXPECT_EQ(ByteOf(f, &trans, 2), 0x71);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(f->Queue.empty());
  trans.Rollback();
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  EXPECT_EQ(f->fiTrans, nullptr);
}

TEST_F(TransactionTest, EveryChangedHeaderCarriesTheFinalLSN) {
  TzvMemoryBlockFile* a = OpenDiskFile(4, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(4, u"/data/b.dat");
  TzvTestTransaction trans(fBM.get());
  NewBlock(a, &trans, 0x11); // changes a's header under the first LSN
  zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x12);
  trans.btLSN = fBM->NextLSN(); // raised after the header changed
  const TzvLSN final = trans.btLSN;
  trans.Commit();
  for (TzvMemoryBlockFile* f : {a, b}) {
    EXPECT_EQ(zvBlockLSN(f->DiskBlock(0).data()), final);
    EXPECT_EQ(f->Written.back(), 0u);
  }
  EXPECT_EQ(a->fiUsedBlocks, 5u);
}

// A commit that does not change a file's header still stamps it with its LSN: the file gets it with the commit's
// blocks, new readers see it, and a file opened from those bytes issues LSNs past it. Whoever still sees the image
// from before keeps it as it was: a reader holding the header's image, a snapshot that read the header before (also
// when an earlier commit already kept its image for it), a write-back of an earlier commit that still has the header
// queued, and a header whose memory went to the temporary storage.
TEST_F(TransactionTest, TheHeaderStampReachesTheFileAndNewReadersButNoImageAnyoneStillSees) {
  enum class TWatcher { Nobody, HeldImage, Snapshot, SnapshotOfAnEarlierCommit, QueuedByAnEarlierCommit, Stored };
  const struct {
    TWatcher Watcher;
    const char* Name;
  } cases[] = {{TWatcher::Nobody, "nobody"},
               {TWatcher::HeldImage, "a held image"},
               {TWatcher::Snapshot, "a snapshot"},
               {TWatcher::SnapshotOfAnEarlierCommit, "a snapshot kept by an earlier commit"},
               {TWatcher::QueuedByAnEarlierCommit, "an earlier commit's queued header"},
               {TWatcher::Stored, "a header in the temporary storage"}};
  UseMapTempStorage(64);
  const auto lsnOf = [](const std::vector<uint8_t>& aImage) { return zvBlockLSN(aImage.data()); };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvMemoryBlockFile* f = OpenDiskFile(5, u"/data/h" + zvIntToStr(int64_t(index++)) + u".dat");
    {
      TzvTestTransaction first(fBM.get());
      zvWriteBlockFill(fBM.get(), f, &first, 1, 0x31);
      first.Commit();
    }
    const std::vector<uint8_t> before = zvReadBlockCopy(fBM.get(), f, nullptr, 0);
    TzvReleaseMethod heldRelease;
    PzvBlock held = nullptr;
    std::unique_ptr<TzvTestTransaction> snap;
    std::unique_ptr<TzvTestTransaction> earlier;
    TzvFlushList earlierList;
    switch (c.Watcher) {
    case TWatcher::Nobody:
      break;
    case TWatcher::HeldImage:
      held = fBM->GetBlock(f, nullptr, 0, false, heldRelease);
      break;
    case TWatcher::Snapshot:
    case TWatcher::SnapshotOfAnEarlierCommit:
      snap = std::make_unique<TzvTestTransaction>(fBM.get(), true);
      EXPECT_EQ(zvReadBlockCopy(fBM.get(), f, snap.get(), 0), before);
      if (c.Watcher == TWatcher::SnapshotOfAnEarlierCommit) {
        TzvTestTransaction between(fBM.get());
        zvWriteBlockFill(fBM.get(), f, &between, 3, 0x33);
        between.Commit();
        EXPECT_GT(lsnOf(zvReadBlockCopy(fBM.get(), f, nullptr, 0)), lsnOf(before));
      }
      break;
    case TWatcher::QueuedByAnEarlierCommit:
      // Committed and queued, not yet written.
      earlier = std::make_unique<TzvTestTransaction>(fBM.get());
      zvWriteBlockFill(fBM.get(), f, earlier.get(), 3, 0x34);
      fBM->CommitTransaction(earlier.get(), &earlierList, false);
      ASSERT_FALSE(f->Queue.empty());
      break;
    case TWatcher::Stored:
      // Its memory leaves the mapped tier.
      fBM->Lock();
      EXPECT_TRUE(f->fiBlockZero->Evict(true));
      EXPECT_NE(f->fiBlockZero->boBlockState, TzvCacheBlockState::cbsMapped);
      fBM->Unlock();
      break;
    }
    f->Written.clear();
    TzvTestTransaction writer(fBM.get());
    zvWriteBlockFill(fBM.get(), f, &writer, 2, 0x32);
    const TzvLSN lsn = writer.btLSN;
    writer.Commit();
    EXPECT_GT(lsn, lsnOf(before));
    // On disk, last, with the stamp and everything else of the header as it was.
    ASSERT_FALSE(f->Written.empty());
    EXPECT_EQ(f->Written.back(), 0u);
    std::vector<uint8_t> onDisk = f->DiskBlock(0);
    EXPECT_EQ(lsnOf(onDisk), lsn);
    zvSetBlockLSN(onDisk.data(), lsnOf(before));
    EXPECT_EQ(onDisk, before);
    EXPECT_EQ(f->DiskBlock(2)[100], 0x32);
    // New readers see the stamp.
    EXPECT_EQ(lsnOf(zvReadBlockCopy(fBM.get(), f, nullptr, 0)), lsn);
    EXPECT_EQ(f->fiUsedBlocks, 5u);
    switch (c.Watcher) {
    case TWatcher::HeldImage:
      EXPECT_EQ(std::vector<uint8_t>(held, held + f->BlockBytes()), before);
      heldRelease(held);
      break;
    case TWatcher::Snapshot:
    case TWatcher::SnapshotOfAnEarlierCommit:
      EXPECT_EQ(zvReadBlockCopy(fBM.get(), f, snap.get(), 0), before);
      snap->Commit();
      break;
    case TWatcher::QueuedByAnEarlierCommit:
      // The later commit's write-back wrote the earlier one's blocks as well.
      earlierList.Flush(false);
      EXPECT_EQ(f->DiskBlock(3)[100], 0x34);
      EXPECT_EQ(lsnOf(f->DiskBlock(0)), lsn);
      delete earlier->btTransLevelsTail;
      break;
    default:
      break;
    }
    // Opened from these bytes, a cache issues LSNs past the stamp.
    TzvBufferManager reopened(u"/tmp");
    TzvMemoryBlockFile copy(&reopened, f->FileName());
    copy.Bytes = f->Bytes;
    TzvReleaseMethod release;
    PzvBlock header = nullptr;
    bool readOnly = false;
    ASSERT_EQ(reopened.AddFile(&copy, nullptr, {}, false, release, header, readOnly), 0u);
    EXPECT_EQ(zvBlockLSN(header), lsn);
    release(header);
    EXPECT_GT(reopened.NextLSN(), lsn);
    reopened.RemoveFile(&copy);
  }
}

TEST_F(TransactionTest, ATemporaryOnlyTransactionWritesNothingButTalksToTheLogs) {
  TzvMemoryBlockFile* t = NewTemporaryFile();
  Register(t);
  auto* log = new TzvRecordingReplicationLog(&fLog);
  fBM->bmReplicationLog = log;
  TzvTestTransaction trans(fBM.get());
  trans.btJournal = new TzvRecordingJournal(&fLog);
  zvWriteBlockFill(fBM.get(), t, &trans, 3, 0x21);
  zvWriteBlockFill(fBM.get(), t, &trans, 4, 0x22);
  fBM->DiscardBlock(t, 4, &trans); // freed by the transaction
  trans.Commit();
  const TzvLSN lsn = trans.btLSN;
  EXPECT_EQ(fLog,
            (std::vector<std::string>{"Prepare", "Finalize", "BeginTrans " + std::to_string(lsn), "EndTrans", "Free"}));
  EXPECT_TRUE(t->Written.empty());
  EXPECT_TRUE(t->Flushes.empty());
  EXPECT_EQ(ByteOf(t, nullptr, 3), 0x21);
  fBM->Lock();
  TzvReadOnlyBlock* freed = fBM->bmFindBlock(t, 4);
  EXPECT_TRUE(freed == nullptr || freed->boCacheBlock == nullptr);
  fBM->Unlock();
  TzvReleaseMethod release;
  PzvBlock image = fBM->GetBlock(t, nullptr, 4, false, release);
  EXPECT_EQ(image, zvZeroRegion());
  release(image);
}

TEST_F(TransactionTest, TheCacheFreesItsReplicationLog) {
  struct TzvCountingLog : TzvRecordingReplicationLog {
    TzvCountingLog(std::vector<std::string>* aLog, bool* aFreed) : TzvRecordingReplicationLog(aLog), fFreed(aFreed) {}
    ~TzvCountingLog() override { *fFreed = true; }
    bool* fFreed;
  };
  bool freed = false;
  {
    TzvBufferManager bm(u"/tmp");
    bm.bmReplicationLog = new TzvCountingLog(&fLog, &freed);
  }
  EXPECT_TRUE(freed);
  EXPECT_THROW(TzvBaseJournalEngine::Check(u"alias", u"/data"), EAssertionFailed);
}

TEST_F(TransactionTest, ReplicationSeesOnlyFilesMarkedForIt) {
  TzvMemoryBlockFile* a = OpenDiskFile(4, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(4, u"/data/b.dat");
  b->fiAttributes.Include(TzvFileAttribute::zvfaReplicationLog);
  fBM->bmReplicationLog = new TzvRecordingReplicationLog(&fLog);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), a, &trans, 1, 0x01);
  zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x02);
  trans.Commit();
  EXPECT_EQ(fLog, (std::vector<std::string>{"BeginTrans " + std::to_string(trans.btLSN), "BeginFile", "WriteBlock 2",
                                            "WriteBlock 0", "EndFile", "EndTrans"}));
}

// ---- flush
// ------------------------------------------------------------------------------------------------------------------

class TzvFatalFlagGuard {
public:
  TzvFatalFlagGuard() { zvFatalExceptionFlag = true; }
  ~TzvFatalFlagGuard() { zvFatalExceptionFlag = false; }
};

TEST_F(TransactionTest, FlushRefusesAfterAFatalErrorAndLeavesEverythingQueued) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  fBM->bmReplicationLog = new TzvRecordingReplicationLog(&fLog);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x33);
  TzvFlushList list;
  fBM->CommitTransaction(&trans, &list, false);
  {
    TzvFatalFlagGuard fatal;
    try {
      list.Flush(false);
      FAIL() << "a flush ran after a fatal error";
    } catch (const EzvServerException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcTransactionCorrupt);
      EXPECT_EQ(e.ErrorString(), zvFatalErrorMessage);
    }
  }
  EXPECT_EQ(f->Queue.size(), 2u);
  EXPECT_TRUE(f->Written.empty());
  EXPECT_TRUE(fLog.empty());
  list.Flush(false);
  EXPECT_EQ(f->DiskBlock(2)[100], 0x33);
  delete trans.btTransLevelsTail;
}

TEST_F(TransactionTest, AFailedFlushIsCommittedButNotDurableAndTheNextCommitWritesTheFileFirst) {
  TzvMemoryBlockFile* a = OpenDiskFile(4, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(4, u"/data/b.dat");
  fBM->bmReplicationLog = new TzvRecordingReplicationLog(&fLog);
  {
    TzvTestTransaction trans(fBM.get());
    trans.btJournal = new TzvRecordingJournal(&fLog);
    zvWriteBlockFill(fBM.get(), a, &trans, 1, 0x41);
    zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x42);
    a->FailSync = true;
    try {
      trans.Commit();
      FAIL() << "the failed flush was reported as success";
    } catch (const EzvCommitNotDurableException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcCommitNotDurable);
      EXPECT_NE(e.ErrorString().find(u"/data/a.dat"), TzvString::npos);
      EXPECT_NE(e.ErrorString().find(u"flushing"), TzvString::npos);
    }
    delete trans.btTransLevelsTail;
  }
  // EndTrans also after the failure; the journal stays, with the cache, until its files are written.
  EXPECT_EQ(fLog.back(), "EndTrans");
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "Free"), 0);
  ASSERT_EQ(fBM->KeptJournalCount(), 1u);
  EXPECT_TRUE(a->fiFlushFailed);
  EXPECT_TRUE(b->fiFlushFailed); // never written
  EXPECT_EQ(b->Queue.size(), 2u);
  EXPECT_EQ(ByteOf(b, nullptr, 2), 0x42); // the commit stands in memory

  // A commit over b writes b's queue first; while that fails the commit is refused and changes nothing.
  TzvTestTransaction next(fBM.get());
  zvWriteBlockFill(fBM.get(), b, &next, 3, 0x43);
  b->FailSync = true;
  try {
    next.Commit();
    FAIL() << "a commit over a file whose earlier blocks cannot be written went ahead";
  } catch (const EzvServerException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcTransactionCorrupt);
  }
  EXPECT_EQ(ByteOf(b, nullptr, 3), Fill(3)); // no image changed
  EXPECT_TRUE(b->fiFlushFailed);

  // b is written now, but the kept journal names a as well and a replay would put b's old image back: while a
  // cannot be written, b stays held and the commit is refused.
  a->FailSync = true;
  EXPECT_THROW(next.Commit(), EzvServerException);
  EXPECT_EQ(b->DiskBlock(2)[100], 0x42);
  EXPECT_TRUE(b->fiFlushFailed);
  EXPECT_EQ(fBM->KeptJournalCount(), 1u);
  EXPECT_EQ(ByteOf(b, nullptr, 3), Fill(3));

  // Once a can be written too, the commit over b writes the failed commit's files, retires its journal, then goes on.
  next.Commit();
  EXPECT_FALSE(a->fiFlushFailed);
  EXPECT_FALSE(b->fiFlushFailed);
  EXPECT_EQ(a->DiskBlock(1)[100], 0x41);
  EXPECT_EQ(b->DiskBlock(3)[100], 0x43);
  EXPECT_EQ(fBM->KeptJournalCount(), 0u);
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "Free"), 1);

  // a is free again: a commit over it is a plain one.
  TzvTestTransaction third(fBM.get());
  zvWriteBlockFill(fBM.get(), a, &third, 2, 0x44);
  third.Commit();
  EXPECT_EQ(a->DiskBlock(2)[100], 0x44);
}

// a is written before b fails: a's blocks are on disk, but the kept journal still holds a's old images and a replay
// after a crash would put them back over anything committed to a later. So a is held like b: read freely, and a
// commit over it first completes the failed commit and retires the journal, or is refused.
TEST_F(TransactionTest, AFileWrittenBeforeTheFailedOneIsHeldUntilItsJournalIsRetired) {
  TzvMemoryBlockFile* a = OpenDiskFile(4, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(4, u"/data/b.dat");
  {
    TzvTestTransaction trans(fBM.get());
    trans.btJournal = new TzvRecordingJournal(&fLog);
    zvWriteBlockFill(fBM.get(), a, &trans, 1, 0x71);
    zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x72);
    b->FailSync = true;
    EXPECT_THROW(trans.Commit(), EzvCommitNotDurableException);
    delete trans.btTransLevelsTail;
  }
  EXPECT_EQ(a->DiskBlock(1)[100], 0x71);
  EXPECT_TRUE(a->fiFlushFailed) << "written, but named by the kept journal";
  EXPECT_TRUE(b->fiFlushFailed);
  EXPECT_EQ(ByteOf(a, nullptr, 1), 0x71);
  TzvTestTransaction next(fBM.get());
  zvWriteBlockFill(fBM.get(), a, &next, 3, 0x73);
  b->FailSync = true;
  EXPECT_THROW(next.Commit(), EzvServerException);
  EXPECT_EQ(ByteOf(a, nullptr, 3), Fill(3)) << "the refused commit changed nothing";
  EXPECT_EQ(fBM->KeptJournalCount(), 1u);
  next.Commit();
  EXPECT_EQ(fBM->KeptJournalCount(), 0u);
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "Free"), 1);
  EXPECT_FALSE(a->fiFlushFailed);
  EXPECT_FALSE(b->fiFlushFailed);
  EXPECT_EQ(b->DiskBlock(2)[100], 0x72);
  EXPECT_EQ(a->DiskBlock(3)[100], 0x73);
}

TEST_F(TransactionTest, ThePeriodicRetryWritesTheFailedFilesAndRetiresTheirJournal) {
  TzvMemoryBlockFile* a = OpenDiskFile(4, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(4, u"/data/b.dat");
  {
    TzvTestTransaction trans(fBM.get());
    trans.btJournal = new TzvRecordingJournal(&fLog);
    zvWriteBlockFill(fBM.get(), a, &trans, 1, 0x61);
    zvWriteBlockFill(fBM.get(), b, &trans, 2, 0x62);
    a->FailSync = true;
    EXPECT_THROW(trans.Commit(), EzvCommitNotDurableException);
    delete trans.btTransLevelsTail;
  }
  a->FailSync = true; // the first retry fails again
  fBM->bmRetryKeptJournals();
  EXPECT_TRUE(a->fiFlushFailed);
  EXPECT_TRUE(b->fiFlushFailed) << "held while the journal names it";
  EXPECT_EQ(fBM->KeptJournalCount(), 1u);
  fBM->bmRetryKeptJournals();
  EXPECT_FALSE(a->fiFlushFailed);
  EXPECT_EQ(a->DiskBlock(1)[100], 0x61);
  EXPECT_EQ(b->DiskBlock(2)[100], 0x62);
  EXPECT_EQ(fBM->KeptJournalCount(), 0u);
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "Free"), 1);
}

TEST_F(TransactionTest, AFailedPreparationTakesQueuedBlocksBack) {
  TzvMemoryBlockFile* a = OpenDiskFile(4, u"/data/a.dat");
  TzvMemoryBlockFile* t = NewTemporaryFile();
  Register(t);
  auto trans = std::make_unique<TzvTestTransaction>(fBM.get());
  zvWriteBlockFill(fBM.get(), a, trans.get(), 2, 0x51);
  zvWriteBlockFill(fBM.get(), t, trans.get(), 2, 0x52);
  TzvReleaseMethod readerRelease;
  PzvBlock reader = fBM->GetBlock(a, nullptr, 3, false, readerRelease);
  zvWriteBlockFill(fBM.get(), a, trans.get(), 3, 0x53);
  a->FailPrepare = true;
  const int32_t reads = a->ReadCount;
  TzvFlushList list;
  EXPECT_THROW(fBM->CommitTransaction(trans.get(), &list, false), EzvBaseFileException);
  EXPECT_TRUE(a->Queue.empty());
  EXPECT_EQ(reader[100], Fill(3)); // a held image stays in place
  readerRelease(reader);
  EXPECT_EQ(ByteOf(a, nullptr, 2), Fill(2)); // read from the file again
  EXPECT_EQ(ByteOf(a, nullptr, 3), Fill(3));
  EXPECT_EQ(a->ReadCount, reads + 2);
  EXPECT_EQ(a->fiBlockZero, nullptr);     // the queued header went as well
  EXPECT_EQ(ByteOf(t, nullptr, 2), 0x52); // temporary blocks stay committed
  EXPECT_EQ(fBM->bmOrphanCount(), 0);
  // The engine frees the failed transaction, which lets its files go.
  delete trans->btTransLevelsTail;
  trans.reset();
  EXPECT_EQ(a->fiTrans, nullptr);

  // The next commit reads the header again to stamp it.
  TzvTestTransaction next(fBM.get());
  zvWriteBlockFill(fBM.get(), a, &next, 2, 0x54);
  next.Commit();
  EXPECT_EQ(zvBlockLSN(a->DiskBlock(0).data()), next.btLSN);
  EXPECT_EQ(a->DiskBlock(2)[100], 0x54);
}

// A failed preparation takes every queued block back to the image the file holds, also a block whose object stays
// for old snapshot images while a reader holds the image taken back, and the file counts its committed blocks again.
TEST_F(TransactionTest, AFailedPreparationLeavesNothingOfTheChangeBehind) {
  for (const bool withSnapshot : {false, true}) {
    SCOPED_TRACE(withSnapshot ? "with a snapshot" : "without a snapshot");
    TzvMemoryBlockFile* a = OpenDiskFile(6, withSnapshot ? u"/data/s.dat" : u"/data/n.dat");
    std::unique_ptr<TzvTestTransaction> snap;
    if (withSnapshot) {
      snap = std::make_unique<TzvTestTransaction>(fBM.get(), true);
      EXPECT_EQ(ByteOf(a, snap.get(), 2), Fill(2));
    }
    TzvReleaseMethod readerRelease;
    PzvBlock reader = fBM->GetBlock(a, nullptr, 2, false, readerRelease);
    auto trans = std::make_unique<TzvTestTransaction>(fBM.get());
    zvWriteBlockFill(fBM.get(), a, trans.get(), 2, 0x51);
    EXPECT_EQ(NewBlock(a, trans.get(), 0x52), 6u);
    a->FailPrepare = true;
    TzvFlushList list;
    EXPECT_THROW(fBM->CommitTransaction(trans.get(), &list, false), EzvBaseFileException);
    EXPECT_EQ(reader[100], Fill(2));
    EXPECT_EQ(ByteOf(a, nullptr, 2), Fill(2));
    if (snap) {
      EXPECT_EQ(ByteOf(a, snap.get(), 2), Fill(2));
    }
    EXPECT_EQ(a->fiUsedBlocks, 6u);
    TzvBlockAccess access(a, nullptr, u"t", 0);
    EXPECT_FALSE(access.ValidBlock(6, static_cast<TzvBaseTransaction*>(nullptr)));
    delete trans->btTransLevelsTail;
    trans.reset();

    // A later commit that changes the block starts from the file's image, not from the change taken back.
    TzvTestTransaction next(fBM.get());
    TzvReleaseMethod release;
    PzvBlock image = fBM->GetBlock(a, &next, 2, true, release);
    image[200] = 0x99;
    release(image);
    next.Commit();
    EXPECT_EQ(a->DiskBlock(2)[100], Fill(2));
    EXPECT_EQ(a->DiskBlock(2)[200], 0x99);
    EXPECT_EQ(zvBlockField<uint32_t>(a->DiskBlock(0).data(), 20), 6u); // the header's used blocks
    readerRelease(reader);
  }
}

TEST_F(TransactionTest, ACommitKeepsAHeldImageInPlace) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvReleaseMethod release;
  PzvBlock reader = fBM->GetBlock(f, nullptr, 2, false, release);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x61);
  trans.Commit();
  EXPECT_EQ(reader[100], Fill(2));
  release(reader);
  EXPECT_EQ(ByteOf(f, nullptr, 2), 0x61);
}

// A level-0 commit gives the page of the image it replaces to the next first copy, but only when nobody holds that
// image: a held one stays as it was through the next transaction's copies, and only an unheld one becomes a spare.
TEST_F(TransactionTest, ALevelZeroCommitLendsTheReplacedPageOnlyWhenNobodyHoldsIt) {
  TzvMemoryBlockFile* f = OpenDiskFile(7);
  auto spares = [this] {
    fBM->Lock();
    const uint32_t n = fBM->bmSpareCount;
    fBM->Unlock();
    return n;
  };
  TzvReleaseMethod release;
  PzvBlock reader = fBM->GetBlock(f, nullptr, 2, false, release);
  {
    TzvTestTransaction trans(fBM.get());
    zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x61);
    trans.Commit();
  }
  {
    // First copies of other blocks: none may take the held image's page.
    TzvTestTransaction next(fBM.get());
    zvWriteBlockFill(fBM.get(), f, &next, 3, 0x71);
    zvWriteBlockFill(fBM.get(), f, &next, 4, 0x72);
    EXPECT_EQ(reader[100], Fill(2));
    next.Commit();
  }
  EXPECT_EQ(reader[100], Fill(2));
  release(reader);
  // Unheld now: each commit's replaced pages (the block's and the stamped header's) become spares, which the next
  // first copies take (memcpy over them), a few at most.
  for (uint8_t round = 0; round < 4; ++round) {
    TzvTestTransaction trans(fBM.get());
    zvWriteBlockFill(fBM.get(), f, &trans, 2, static_cast<uint8_t>(0x60 + round));
    zvWriteBlockFill(fBM.get(), f, &trans, 5, static_cast<uint8_t>(0x64 + round));
    trans.Commit();
    EXPECT_GT(spares(), 0u);
    EXPECT_LE(spares(), TzvBufferManager::bmcFoldSparePages);
  }
  EXPECT_EQ(ByteOf(f, nullptr, 2), 0x63);
  EXPECT_EQ(ByteOf(f, nullptr, 3), 0x71);
  EXPECT_EQ(ByteOf(f, nullptr, 4), 0x72);
  EXPECT_EQ(ByteOf(f, nullptr, 5), 0x67);
  EXPECT_EQ(ByteOf(f, nullptr, 6), Fill(6));
}

// ---- write-through
// -------------------------------------------------------------------------------------------------------

TEST_F(TransactionTest, WriteThroughChangesStayPrivateUntilTheFinalCommit) {
  TzvMemoryBlockFile* f = OpenDiskFile(6);
  f->fiAttributes.Include(TzvFileAttribute::zvfaTransWriteThrough);
  const std::vector<uint8_t> bytesBefore = f->Bytes;
  {
    TzvTestTransaction trans(fBM.get());
    trans.btJournal = new TzvRecordingJournal(&fLog);
    for (TzvBlockNumber n = 1; n < 5; ++n)
      zvWriteBlockFill(fBM.get(), f, &trans, n, 0x70 + n);
    fBM->CommitTransaction(&trans, nullptr, true); // what the engine calls after an eviction asked for it
    EXPECT_EQ(f->Bytes, bytesBefore);
    EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2)); // another reader
    EXPECT_NE(trans.btJournal, nullptr);
    trans.Rollback();
  }
  EXPECT_EQ(f->Bytes, bytesBefore);
  EXPECT_EQ(ByteOf(f, nullptr, 2), Fill(2));
  // A crash: the cache is dropped and the file read again.
  fBM->RemoveFile(f);
  Register(f);
  for (TzvBlockNumber n = 1; n < 5; ++n)
    EXPECT_EQ(ByteOf(f, nullptr, n), Fill(n));

  fLog.clear();
  TzvTestTransaction trans(fBM.get());
  trans.btJournal = new TzvRecordingJournal(&fLog);
  for (TzvBlockNumber n = 1; n < 5; ++n)
    zvWriteBlockFill(fBM.get(), f, &trans, n, 0x70 + n);
  fBM->CommitTransaction(&trans, nullptr, true);
  trans.Commit();
  EXPECT_EQ(fLog, (std::vector<std::string>{"Prepare", "Add /data/t.dat:1", "Add /data/t.dat:2", "Add /data/t.dat:3",
                                            "Add /data/t.dat:4", "Finalize", "Free"}));
  EXPECT_EQ(f->Flushes, std::vector<bool>{true});
  EXPECT_EQ(f->DiskBlock(4)[100], 0x74);
}

} // namespace
