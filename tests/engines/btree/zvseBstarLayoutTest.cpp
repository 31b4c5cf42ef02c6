// Node geometry: stored key lengths, capacities, slot offsets and the smallest block that holds an index's keys.
#include <gtest/gtest.h>

#include "zvseBstarLayout.h"

namespace {

TEST(BstarLayoutTest, CapacitiesForAFourKilobyteBlock) {
  struct Case {
    const char* What;
    uint32_t KeyLength;
    bool AddKeyRefs;
    bool KeysAreRefs;
    uint32_t DescKey, NodeKey;
    int32_t MaxInternal, MaxLeaf;
  };
  const Case cases[] = {
      {"8-byte unique key", 8, false, false, 8, 8, 337, 253},
      {"8-byte key with duplicates", 8, true, false, 8, 16, 202, 253},
      {"record-reference key", 8, true, true, 8, 8, 337, 506},
      {"360-byte unique key", 360, false, false, 360, 360, 11, 11},
      {"33-byte key is stored in 36", 33, false, false, 36, 36, 101, 92},
      {"32-byte key stays 32", 32, false, false, 32, 32, 112, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const TzvBstarLayout l(4092, c.KeyLength, c.AddKeyRefs, c.KeysAreRefs);
    EXPECT_EQ(l.DescKeyLength, c.DescKey);
    EXPECT_EQ(l.NodeKeyLength, c.NodeKey);
    EXPECT_EQ(l.MaxInternal, c.MaxInternal);
    EXPECT_EQ(l.MaxLeaf, c.MaxLeaf);
    // Every slot, pointer and key of a full node lies inside the usable bytes.
    EXPECT_LE(l.TreePointer[l.MaxInternal] + 4, 4092u);
    EXPECT_LE(l.LeafKey[l.MaxLeaf - 1] + l.LeafPair, 4092u);
  }
}

TEST(BstarLayoutTest, OffsetsFollowTheNodeFormat) {
  const TzvBstarLayout dup(4092, 8, true, false); // internal pair 20, leaf pair 16
  EXPECT_EQ(dup.TreePointer[0], 40u);
  EXPECT_EQ(dup.InternalKey[0], 44u);
  EXPECT_EQ(dup.InternalKey[3], 44u + 3 * 20);
  EXPECT_EQ(dup.InternalKeyRef[3], 44u + 3 * 20 + 8);
  EXPECT_EQ(dup.TreePointer[4], 40u + 4 * 20);
  EXPECT_EQ(dup.LeafKey[5], 40u + 5 * 16);
  EXPECT_EQ(dup.LeafKeyRef[5], 40u + 5 * 16 + 8);
  EXPECT_EQ(dup.TreePointer.size(), static_cast<std::size_t>(dup.MaxInternal + 2));

  const TzvBstarLayout refs(4092, 8, false, true); // the key is the RefNr: no separate RefNr part
  EXPECT_EQ(refs.LeafKey[2], 40u + 2 * 8);
  EXPECT_EQ(refs.LeafKeyRef[2], refs.LeafKey[2]);
  EXPECT_EQ(refs.InternalKeyRef[2], refs.InternalKey[2]);
}

TEST(BstarLayoutTest, SmallestBlockForAKey) {
  EXPECT_EQ(TzvBstarLayout::MinUsableSize(2000, false, false), 8060u);   // four internal keys decide
  EXPECT_EQ(TzvBstarLayout::MinUsableSize(16368, false, false), 65532u); // fits the largest block exactly
  EXPECT_GT(TzvBstarLayout::MinUsableSize(16372, false, false), 65532u);
  EXPECT_EQ(TzvBstarLayout::MinUsableSize(8, true, true), 92u); // no RefNr parts for reference keys
  EXPECT_EQ(TzvBstarLayout::MinUsableSize(33, true, false), 4 * 44u + 60);
}

} // namespace
