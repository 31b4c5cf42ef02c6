// The index header block: its byte layout, slots taken and removed, and the checks made when a table is opened.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvseIndicesEngineSimple.h"

namespace {

class IndicesHeaderBlockTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A block image as the cache hands it out: own number and LSN set, the rest garbage.
    std::memset(fBlock.data(), 0xA5, fBlock.size());
    zvSetBlockThisBlock(fBlock.data(), 7);
    zvSetBlockField(fBlock.data(), 8, int64_t(0x0102030405060708));
    zvFormatIndicesHeaderBlock(fBlock.data());
  }
  template <class T> T At(uint32_t aOffset) const { return zvBlockField<T>(fBlock.data(), aOffset); }
  std::vector<uint8_t> fBlock = std::vector<uint8_t>(4096);
};

TEST_F(IndicesHeaderBlockTest, GoldenLayoutOfThreeIndices) {
  const uint16_t lengths[3] = {8, 20, 36};
  for (int32_t i = 0; i < 3; ++i) zvIndicesHeaderTakeSlot(fBlock.data(), i, lengths[i]);

  EXPECT_EQ(0, std::memcmp(fBlock.data(), "ZVIH", 4));
  EXPECT_EQ(7u, At<uint32_t>(4));
  EXPECT_EQ(int64_t(0x0102030405060708), At<int64_t>(8));
  for (uint32_t o = 16; o < 40; ++o) EXPECT_EQ(0, fBlock[o]) << "header byte " << o;
  for (int32_t i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < 3 ? lengths[i] : 0, At<uint16_t>(40 + 2 * i));
    EXPECT_EQ(0u, At<uint32_t>(552 + 4 * i));
    EXPECT_EQ(-1, At<int32_t>(1576 + 4 * i));
    EXPECT_EQ(0u, At<uint32_t>(2600 + 4 * i));
  }
  // Nothing is written past the record.
  for (uint32_t o = 3624; o < fBlock.size(); ++o) ASSERT_EQ(0xA5, fBlock[o]) << "byte " << o;
  EXPECT_EQ(3624u, zvcIhbSize);
}

TEST_F(IndicesHeaderBlockTest, SlotValuesLandAtTheirOffsets) {
  zvIndicesHeaderSetSlot(fBlock.data(), 200, {12, 0x11223344, 0x0A0B0C0D, 0x55667788});
  EXPECT_EQ(12, At<uint16_t>(40 + 400));
  EXPECT_EQ(0x11223344u, At<uint32_t>(552 + 800));
  EXPECT_EQ(0x0A0B0C0D, At<int32_t>(1576 + 800));
  EXPECT_EQ(0x55667788u, At<uint32_t>(2600 + 800));
  // Taking a used slot again resets the root and keeps the counts.
  zvIndicesHeaderTakeSlot(fBlock.data(), 200, 14);
  EXPECT_EQ((TzvIndicesHeaderSlot{14, 0x11223344, -1, 0x55667788}), zvIndicesHeaderGetSlot(fBlock.data(), 200));
}

// Removing a slot against a model: every later slot moves down with all four values, the last becomes unused.
TEST_F(IndicesHeaderBlockTest, RemovingASlotMovesTheLaterOnesDown) {
  for (int32_t removed : {1, 0, 254, 255}) {
    SCOPED_TRACE(removed);
    std::mt19937 rng(static_cast<uint32_t>(removed) + 1);
    std::vector<TzvIndicesHeaderSlot> model(256);
    for (int32_t i = 0; i < 256; ++i) {
      model[i] = {static_cast<uint16_t>(rng()), static_cast<uint32_t>(rng()), static_cast<int32_t>(rng()),
                  static_cast<uint32_t>(rng())};
      zvIndicesHeaderSetSlot(fBlock.data(), i, model[i]);
    }
    zvIndicesHeaderRemoveSlot(fBlock.data(), removed);
    model.erase(model.begin() + removed);
    model.push_back(TzvIndicesHeaderSlot());
    for (int32_t i = 0; i < 256; ++i) ASSERT_EQ(model[i], zvIndicesHeaderGetSlot(fBlock.data(), i)) << "slot " << i;
  }
}

TEST_F(IndicesHeaderBlockTest, DroppedIndexThenOneAddedLater) {
  for (int32_t i = 0; i < 3; ++i)
    zvIndicesHeaderSetSlot(fBlock.data(), i, {static_cast<uint16_t>(8 + i), 100u + i, 10 + i, 3u + i});
  zvIndicesHeaderRemoveSlot(fBlock.data(), 1);
  EXPECT_EQ((TzvIndicesHeaderSlot{8, 100, 10, 3}), zvIndicesHeaderGetSlot(fBlock.data(), 0));
  EXPECT_EQ((TzvIndicesHeaderSlot{10, 102, 12, 5}), zvIndicesHeaderGetSlot(fBlock.data(), 1));
  EXPECT_EQ(TzvIndicesHeaderSlot(), zvIndicesHeaderGetSlot(fBlock.data(), 2));

  zvIndicesHeaderTakeSlot(fBlock.data(), 2, 40);
  EXPECT_EQ((TzvIndicesHeaderSlot{40, 0, -1, 0}), zvIndicesHeaderGetSlot(fBlock.data(), 2));
}

TEST_F(IndicesHeaderBlockTest, SlotNumbersOutsideTheBlockAreRefused) {
  for (int32_t index : {-1, 256, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_THROW(zvIndicesHeaderGetSlot(fBlock.data(), index), ERangeError);
    EXPECT_THROW(zvIndicesHeaderSetSlot(fBlock.data(), index, {}), ERangeError);
    EXPECT_THROW(zvIndicesHeaderTakeSlot(fBlock.data(), index, 8), ERangeError);
    EXPECT_THROW(zvIndicesHeaderRemoveSlot(fBlock.data(), index), ERangeError);
  }
  // Nothing past the record was touched.
  for (uint32_t o = 3624; o < fBlock.size(); ++o) ASSERT_EQ(0xA5, fBlock[o]) << "byte " << o;
}

TEST_F(IndicesHeaderBlockTest, OpeningChecksSectionAndKeyLength) {
  zvIndicesHeaderTakeSlot(fBlock.data(), 4, 24);
  struct Case {
    int32_t Section;
    uint16_t KeyLength;
    bool Corrupt;
  };
  for (const Case& c : {Case{-1, 24, true}, Case{7, 24, false}, Case{7, 20, true}, Case{7, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.Section << " " << c.KeyLength);
    if (!c.Corrupt) {
      EXPECT_NO_THROW(zvCheckIndicesHeaderOnOpen(c.Section, fBlock.data(), 4, c.KeyLength));
      continue;
    }
    try {
      zvCheckIndicesHeaderOnOpen(c.Section, fBlock.data(), 4, c.KeyLength);
      ADD_FAILURE() << "no exception";
    } catch (const EzvSimpleIndicesEngineException& e) {
      EXPECT_EQ(zvrcCorruptHeader, e.ErrorCode());
      EXPECT_EQ(u"EzvSimpleIndicesEngineException", std::u16string(e.ClassName()));
    }
  }
  // The section of a file without a block is refused before the block is looked at.
  EXPECT_THROW(zvCheckIndicesHeaderOnOpen(-1, nullptr, 4, 24), EzvSimpleIndicesEngineException);
}

} // namespace
