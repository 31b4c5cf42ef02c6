// The chunked temporary storage: block numbers, reads that free, peeks, size codes, growth and truncation by whole
// chunks, a seeded model of all six sizes, failed growth and writes, and the statistics lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvplFile.h"
#include "zvseAllEngines.h"
#include "zvseTemporaryStorageChunked.h"
#include "zvseTableFileHarness.h"

namespace {

constexpr int64_t kChunk = TzvChunkedTempStorage::cChunkSize;
using S = TzvBlockSizeAll;

int32_t Bytes(S aSize) {
  return zvBlockSizeBytes[static_cast<uint8_t>(aSize)];
}

std::vector<uint8_t> Image(S aSize, uint32_t aSeed) {
  std::vector<uint8_t> b(Bytes(aSize));
  uint32_t x = aSeed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

class ChunkedTempStorageTest : public ::testing::Test {
protected:
  void TearDown() override { zvplFileFaults().Clear(); }
  TzvTestTempFolder fFolder{"zvTempStore"};
  TzvChunkedTempStorage fStore{fFolder.PathString()};

  TzvBlockTmpNum Write(S aSize, uint32_t aSeed) {
    std::vector<uint8_t> b = Image(aSize, aSeed);
    return fStore.WriteBlock(b.data(), aSize);
  }
  std::vector<uint8_t> Read(TzvBlockTmpNum aNum, S aSize, bool aPeek = false) {
    std::vector<uint8_t> b(Bytes(aSize));
    if (aPeek)
      fStore.PeekBlock(aNum, aSize, b.data());
    else
      fStore.ReadBlock(aNum, aSize, b.data());
    return b;
  }
  TzvResult CodeOfRead(TzvBlockTmpNum aNum, S aSize, TzvString* aText = nullptr) {
    return zvseCodeOf([&] { Read(aNum, aSize); }, aText);
  }
};

TEST_F(ChunkedTempStorageTest, NumbersReadsPeeksAndSizeCodes) {
  // The file is anonymous: nothing is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(fFolder.Path()));
  EXPECT_EQ(Write(S::zvbs4k, 1), 0u);
  EXPECT_EQ(Write(S::zvbs4k, 2), 1u);
  EXPECT_EQ(Write(S::zvbs8k, 3), 1024u);
  EXPECT_EQ(fStore.GetSize(), 2 * kChunk);
  EXPECT_EQ(fStore.FileLength(), 2 * kChunk);
  EXPECT_EQ(fStore.GetInUse(), 4096 + 4096 + 8192);
  EXPECT_TRUE(fStore.HasSpaceFor(S::zvbs4M));

  // A peek may repeat; another size code is no block.
  EXPECT_EQ(Read(1, S::zvbs4k, true), Image(S::zvbs4k, 2));
  EXPECT_EQ(Read(1, S::zvbs4k, true), Image(S::zvbs4k, 2));
  try {
    Read(1, S::zvbs8k);
    ADD_FAILURE();
  } catch (const EzvBaseException& x) {
    EXPECT_EQ(x.ErrorCode(), zvrcTempStorageInvalidBlock);
    EXPECT_NE(x.Message().find(u"Temporary Storage: Invalid block number"), TzvString::npos);
  }
  EXPECT_EQ(CodeOfRead(1025, S::zvbs8k), zvrcTempStorageInvalidBlock); // unit 1 is inside the block at 0
  EXPECT_EQ(CodeOfRead(5000, S::zvbs4k), zvrcTempStorageInvalidBlock); // no such chunk
  // A read frees: again is an error.
  EXPECT_EQ(Read(1, S::zvbs4k), Image(S::zvbs4k, 2));
  EXPECT_EQ(CodeOfRead(1, S::zvbs4k), zvrcTempStorageInvalidBlock);
  EXPECT_EQ(zvseCodeOf([&] { fStore.ReleaseBlock(1, S::zvbs4k); }), zvrcTempStorageInvalidBlock);
  // The freed slot is the next one taken.
  EXPECT_EQ(Write(S::zvbs4k, 4), 1u);

  // All read back: nothing left, the file empty.
  EXPECT_EQ(Read(1024, S::zvbs8k), Image(S::zvbs8k, 3));
  EXPECT_EQ(Read(0, S::zvbs4k), Image(S::zvbs4k, 1));
  fStore.ReleaseBlock(1, S::zvbs4k);
  EXPECT_EQ(fStore.GetSize(), 0);
  EXPECT_EQ(fStore.GetInUse(), 0);
  EXPECT_EQ(fStore.FileLength(), 0);
}

TEST_F(ChunkedTempStorageTest, A1025th4KBlockOpensASecondChunkThatTruncatesAwayAgain) {
  std::vector<TzvBlockTmpNum> nums;
  for (uint32_t i = 0; i < 1025; ++i)
    nums.push_back(Write(S::zvbs4k, i));
  EXPECT_EQ(nums[1023], 1023u);
  EXPECT_EQ(nums[1024], 1024u);
  EXPECT_EQ(fStore.ChunkCount(), 2u);
  EXPECT_EQ(fStore.FileLength(), 2 * kChunk);
  fStore.ReleaseBlock(1024, S::zvbs4k);
  EXPECT_EQ(fStore.ChunkCount(), 1u);
  EXPECT_EQ(fStore.FileLength(), kChunk);
  EXPECT_EQ(fStore.GetSize(), kChunk);
  // A 4 MB block fills a chunk on its own.
  EXPECT_EQ(Write(S::zvbs4M, 7), 1024u);
  EXPECT_EQ(Write(S::zvbs4M, 8), 2048u);
  EXPECT_EQ(Read(1024, S::zvbs4M), Image(S::zvbs4M, 7));
  for (uint32_t i = 0; i < 1024; ++i)
    ASSERT_EQ(Read(i, S::zvbs4k), Image(S::zvbs4k, i)) << i;
  // Chunks 0 and 1 are empty below the last one: the file keeps its length until that one goes.
  EXPECT_EQ(fStore.FileLength(), 3 * kChunk);
  EXPECT_EQ(Read(2048, S::zvbs4M), Image(S::zvbs4M, 8));
  EXPECT_EQ(fStore.FileLength(), 0);
}

TEST_F(ChunkedTempStorageTest, AnEmptiedChunkIsPunchedOutAndReservedAgainBeforeReuse) {
  const TzvBlockTmpNum a = Write(S::zvbs16k, 1);
  const TzvBlockTmpNum b = Write(S::zvbs32k, 2);
  ASSERT_EQ(b, 1024u);
  EXPECT_GE(fStore.AllocatedBytes(), 2 * kChunk);
  fStore.ReleaseBlock(a, S::zvbs16k);
  // Chunk 0 is empty but stays (chunk 1 holds a block); where the file system punches holes its space went back.
  EXPECT_EQ(fStore.FileLength(), 2 * kChunk);
  if (fStore.Sparse()) {
    EXPECT_LT(fStore.AllocatedBytes(), 2 * kChunk);
  }
  // The empty chunk is taken for the next size that needs one: reserved again, then written.
  EXPECT_EQ(Write(S::zvbs64k, 3), 0u);
  EXPECT_GE(fStore.AllocatedBytes(), 2 * kChunk);
  EXPECT_EQ(Read(0, S::zvbs64k, true), Image(S::zvbs64k, 3));
  EXPECT_EQ(Read(1024, S::zvbs32k), Image(S::zvbs32k, 2));
  EXPECT_EQ(fStore.FileLength(), kChunk);
}

TEST_F(ChunkedTempStorageTest, ASeededModelOfAllSixSizesAgreesStepByStep) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  struct Held {
    S size;
    uint32_t image;
  };
  std::map<TzvBlockTmpNum, Held> model;
  int64_t inUse = 0;
  uint32_t nextImage = 0;
  const S sizes[] = {S::zvbs4k, S::zvbs8k, S::zvbs16k, S::zvbs32k, S::zvbs64k, S::zvbs4M};
  for (int step = 0; step < 1500; ++step) {
    const uint32_t what = rng() % 10;
    if (model.empty() || what < 5) {
      // 4 MB blocks seldom, so the file stays small.
      const S size = rng() % 40 == 0 ? S::zvbs4M : sizes[rng() % 5];
      const uint32_t image = nextImage++;
      const TzvBlockTmpNum n = Write(size, image);
      ASSERT_EQ(model.count(n), 0u) << step;
      // The block lies inside one chunk and does not overlap another held block.
      ASSERT_LE(n % 1024 + uint32_t(Bytes(size) / 4096), 1024u) << step;
      model[n] = {size, image};
      inUse += Bytes(size);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      const auto [n, held] = *it;
      if (what < 8) {
        ASSERT_EQ(Read(n, held.size, what == 7), Image(held.size, held.image)) << step;
        if (what == 7) continue;
      } else {
        // Another size code is refused and changes nothing.
        const S wrong = sizes[(static_cast<uint8_t>(held.size) + 1 + rng() % 5) % 6];
        ASSERT_EQ(CodeOfRead(n, wrong), zvrcTempStorageInvalidBlock) << step;
        fStore.ReleaseBlock(n, held.size);
      }
      model.erase(n);
      inUse -= Bytes(held.size);
    }
    ASSERT_EQ(fStore.GetInUse(), inUse) << step;
    // The file is exactly the chunks, and reaches just past the highest block held.
    ASSERT_EQ(fStore.FileLength(), fStore.GetSize()) << step;
    const int64_t highest = model.empty() ? 0 : (int64_t(model.rbegin()->first / 1024) + 1) * kChunk;
    ASSERT_EQ(fStore.GetSize(), highest) << step;
  }
  for (const auto& [n, held] : model)
    ASSERT_EQ(Read(n, held.size), Image(held.size, held.image));
  EXPECT_EQ(fStore.GetSize(), 0);
  EXPECT_EQ(fStore.FileLength(), 0);
}

TEST_F(ChunkedTempStorageTest, AFailedGrowthOrWriteLeavesTheBookkeepingAsItWas) {
  const TzvBlockTmpNum a = Write(S::zvbs4k, 1);
  zvplFileFaults().FailGrow = 1;
  TzvString text;
  EXPECT_NE(zvseCodeOf([&] { Write(S::zvbs8k, 2); }, &text), 0);
  EXPECT_NE(text.find(u"Temporary Storage Manager"), TzvString::npos) << zvStringToUtf8(text);
  EXPECT_EQ(fStore.ChunkCount(), 1u);
  EXPECT_EQ(fStore.FileLength(), kChunk);
  EXPECT_EQ(fStore.GetInUse(), 4096);
  // The chunk was taken back: the next 8 KB block opens chunk 1, not chunk 2.
  EXPECT_EQ(Write(S::zvbs8k, 3), 1024u);

  // A failed write frees its slot (and the chunk it opened).
  zvplFileFaults().FailWrite = 1;
  EXPECT_NE(zvseCodeOf([&] { Write(S::zvbs16k, 4); }, &text), 0);
  EXPECT_NE(text.find(u"Temporary Storage Manager"), TzvString::npos);
  EXPECT_EQ(fStore.ChunkCount(), 2u);
  EXPECT_EQ(fStore.GetInUse(), 4096 + 8192);
  EXPECT_EQ(Write(S::zvbs4k, 5), 1u);
  EXPECT_EQ(Read(a, S::zvbs4k), Image(S::zvbs4k, 1));
  EXPECT_EQ(Read(1024, S::zvbs8k), Image(S::zvbs8k, 3));
  EXPECT_EQ(Read(1, S::zvbs4k), Image(S::zvbs4k, 5));
  EXPECT_EQ(fStore.FileLength(), 0);
}

// Reading a block frees its slot and may cut the file; a cut that fails must not turn the read into a failure: the
// caller would keep a slot number that is already free (a retry answered 15496) and lose the image it read.
TEST_F(ChunkedTempStorageTest, AFailedCutOfTheFileLeavesTheReadOrReleaseDone) {
  const TzvBlockTmpNum a = Write(S::zvbs4k, 1);
  const TzvBlockTmpNum b = Write(S::zvbs4M, 2);
  zvplFileFaults().FailShrink = 1;
  EXPECT_EQ(Read(b, S::zvbs4M), Image(S::zvbs4M, 2));
  EXPECT_EQ(fStore.ChunkCount(), 1u);
  EXPECT_EQ(fStore.FileLength(), 2 * kChunk) << "the cut failed: the file is longer than its chunks";
  EXPECT_EQ(fStore.GetInUse(), 4096);
  // The next size change sets the length again, and everything still reads back.
  EXPECT_EQ(Write(S::zvbs4M, 3), 1024u);
  EXPECT_EQ(fStore.FileLength(), 2 * kChunk);
  EXPECT_EQ(Read(1024, S::zvbs4M), Image(S::zvbs4M, 3));
  zvplFileFaults().FailShrink = 1;
  fStore.ReleaseBlock(a, S::zvbs4k);
  EXPECT_EQ(fStore.ChunkCount(), 0u);
  EXPECT_EQ(fStore.GetInUse(), 0);
  EXPECT_EQ(Write(S::zvbs4k, 4), 0u);
  EXPECT_EQ(Read(0, S::zvbs4k), Image(S::zvbs4k, 4));
  EXPECT_EQ(fStore.FileLength(), 0);
}

TEST_F(ChunkedTempStorageTest, StatisticsCountKbyteWrittenAndRead) {
  TzvStringList captions;
  TzvChunkedTempStorage::GetStatsCaptions(captions);
  ASSERT_EQ(captions.Count(), 4);
  EXPECT_EQ(captions.Get(0), u"Temporary Storage Total Size");
  EXPECT_EQ(captions.Get(1), u"Temporary Storage Used Size");
  EXPECT_EQ(captions.Get(2), u"Temporary Storage Total Written");
  EXPECT_EQ(captions.Get(3), u"Temporary Storage Total Read");
  TzvStringList statics;
  TzvChunkedTempStorage::GetStatsValuesStatic(statics);
  ASSERT_EQ(statics.Count(), 4);
  for (int32_t i = 0; i < 4; ++i)
    EXPECT_EQ(statics.Get(i), u"0 kbyte");

  const TzvBlockTmpNum a = Write(S::zvbs64k, 1);
  Write(S::zvbs8k, 2);
  Read(a, S::zvbs64k, true);
  Read(a, S::zvbs64k);
  TzvStringList values;
  fStore.GetStatsValues(values);
  ASSERT_EQ(values.Count(), 4);
  EXPECT_EQ(values.Get(0), u"8,192 kbyte");
  EXPECT_EQ(values.Get(1), u"8 kbyte");
  EXPECT_EQ(values.Get(2), u"72 kbyte");
  EXPECT_EQ(values.Get(3), u"128 kbyte");
}

TEST(ChunkedTempStorageClassTest, TheEnginesMakeItTheDefaultClassOnlyWhileNoneIsSet) {
  ASSERT_EQ(zvTempStorageClass(), nullptr);
  zvseRegisterAllEngines();
  EXPECT_EQ(zvTempStorageClass(), &TzvChunkedTempStorage::Class());
  zvseUnregisterAllEngines();
  EXPECT_EQ(zvTempStorageClass(), nullptr);
  const TzvTempStorageClass other{};
  zvRegisterTempStorageClass(&other);
  zvseRegisterAllEngines();
  EXPECT_EQ(zvTempStorageClass(), &other);
  zvseUnregisterAllEngines();
  EXPECT_EQ(zvTempStorageClass(), &other);
  zvRegisterTempStorageClass(nullptr);

  // A folder that does not exist: the operating-system error with the context.
  TzvString text;
  EXPECT_NE(zvseCodeOf([&] { TzvChunkedTempStorage s(u"/nonexistent/zv/folder/"); }, &text), 0);
  EXPECT_NE(text.find(u"Temporary Storage Manager"), TzvString::npos);
}

} // namespace
