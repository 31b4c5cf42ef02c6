// Child header blocks of "ZV!2" files: the "SubHeaders" section, overflow blocks and child table header accesses.
#include <gtest/gtest.h>

#include <memory>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvseTableFileHarness.h"

namespace {

class ChildHeaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    fFile = fH.Create();
    fMain = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
  }
  Tzv2xFileHeaderAccess* Root(std::unique_ptr<TzvBaseFileHeaderAccess>& aHolder, TzvBaseTransaction* aTrans,
                              bool aDirty) {
    aHolder.reset(fMain->HeaderAccess(aTrans, aDirty));
    return dynamic_cast<Tzv2xFileHeaderAccess*>(aHolder.get());
  }
  // The child header block of aID, created in aTrans when missing.
  TzvBlockNumber Child(TzvBaseTransaction* aTrans, int32_t aID) {
    std::unique_ptr<TzvBaseFileHeaderAccess> h;
    return Root(h, aTrans, true)->GetHeaderBlockForID(aTrans, aID);
  }

  TzvTableFileHarness fH;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fMain;
};

TEST_F(ChildHeaderTest, TheFirstChildCreatesTheSectionAndItsHeaderBlock) {
  TzvTestTransaction t(fH.BM.get());
  TzvBlockAccess child(fFile, fMain.get(), u"t", 7);
  {
    std::unique_ptr<TzvBaseFileHeaderAccess> h(child.HeaderAccess(&t, true));
    EXPECT_EQ(h->RegisterHeaderSection("Stream", 8, true, false), 4083);
    // Allocation passes to the root table's header.
    TzvReleaseMethod release;
    PzvBlock b = h->GetNewBlock(&t, 7, release);
    EXPECT_EQ(zvBlockThisBlock(b), 2u);
    release(b);
    EXPECT_EQ(h->GetUsedBlocks(), 3u);
  }
  const std::vector<uint8_t> zero = fH.Block(fFile, &t, 0);
  // "SubHeaders" (253 bytes) is the first section of block 0: T - 253.
  const uint32_t section = 4091 - 253;
  EXPECT_EQ(zero[section + 252], 1);
  EXPECT_EQ(U32(zero, section), 7u);
  EXPECT_EQ(U32(zero, section + 4), 1u);
  EXPECT_EQ(U32(zero, section + 248), 0u);
  const std::vector<uint8_t> block = fH.Block(fFile, &t, 1);
  EXPECT_EQ(zvBlockSignature(block.data()), zvcHeaderSignatureV2);
  EXPECT_EQ(zvBlockField<uint16_t>(block.data(), 256), 4091);
  EXPECT_EQ(U32(block, 4092), 7u);
  EXPECT_EQ(block[258], 6); // the child's own "Stream" section
  t.Commit();
  // Outside a transaction the child finds its block; the root's sections are its own.
  std::unique_ptr<TzvBaseFileHeaderAccess> h(child.HeaderAccess(nullptr, false));
  EXPECT_EQ(h->RegisterHeaderSection("Stream", 8, false, false), 4083);
  std::unique_ptr<TzvBaseFileHeaderAccess> root;
  EXPECT_EQ(zvseCodeOf([&] { Root(root, nullptr, false)->RegisterHeaderSection("Stream", 8, false, false); }),
            zvrcObjectNotFound);
  EXPECT_EQ(zvseCodeOf([&] { Root(root, nullptr, false)->GetHeaderBlockForID(nullptr, 8); }), zvrcCorruptHeader);
}

// A nested table made by an open transaction has no committed header: asked without raising (nil), as the lookup of
// its block answers 0 where the committed list lacks its entry or the section itself; once committed, its header.
TEST_F(ChildHeaderTest, ANestedTableOfAnOpenTransactionHasNoCommittedHeader) {
  TzvBlockAccess first(fFile, fMain.get(), u"t", 7), second(fFile, fMain.get(), u"t", 9);
  std::unique_ptr<TzvBaseFileHeaderAccess> root;
  EXPECT_EQ(Root(root, nullptr, false)->FindHeaderBlockForID(nullptr, 7), 0u) << "no section yet";
  for (TzvBlockAccess* child : {&first, &second}) {
    SCOPED_TRACE(child->baID);
    TzvTestTransaction t(fH.BM.get());
    const TzvBlockNumber made = Child(&t, child->baID);
    {
      std::unique_ptr<TzvBaseFileHeaderAccess> own(child->HeaderAccess(&t, true));
      own->RegisterHeaderSection("Stream", 8, true, false);
    }
    std::unique_ptr<TzvBaseFileHeaderAccess> committed;
    EXPECT_EQ(zvseCodeOf([&] { committed.reset(zvseCommittedHeaderAccess(child)); }), 0);
    EXPECT_EQ(committed, nullptr);
    EXPECT_EQ(Root(root, nullptr, false)->FindHeaderBlockForID(nullptr, child->baID), 0u);
    EXPECT_EQ(Root(root, &t, false)->FindHeaderBlockForID(&t, child->baID), made);
    root.reset();
    t.Commit();
    committed.reset(zvseCommittedHeaderAccess(child));
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(zvseFindHeaderSection(*committed, "Stream", 8), 4083);
    EXPECT_EQ(Root(root, nullptr, false)->FindHeaderBlockForID(nullptr, child->baID), made);
  }
}

TEST_F(ChildHeaderTest, WithoutASectionALookupFindsNothing) {
  std::unique_ptr<TzvBaseFileHeaderAccess> root;
  EXPECT_EQ(zvseCodeOf([&] { Root(root, nullptr, false)->GetHeaderBlockForID(nullptr, 1); }), zvrcObjectNotFound);
}

TEST_F(ChildHeaderTest, OverflowBlocksKeepTheListSorted) {
  TzvTestTransaction t(fH.BM.get());
  std::vector<std::pair<int32_t, TzvBlockNumber>> made;
  for (int32_t id = 10; id <= 41; ++id)
    made.emplace_back(id, Child(&t, id));
  // The 32nd child moves the largest ID into the first overflow block.
  const uint32_t section = 4091 - 253;
  std::vector<uint8_t> zero = fH.Block(fFile, &t, 0);
  EXPECT_EQ(zero[section + 252], 31);
  const uint32_t overflow = U32(zero, section + 248);
  ASSERT_NE(overflow, 0u);
  std::vector<uint8_t> o = fH.Block(fFile, &t, overflow);
  EXPECT_EQ(zvBlockSignature(o.data()), zvcChildOverflowSignature);
  EXPECT_EQ(zvBlockField<uint16_t>(o.data(), 20), 508);
  EXPECT_EQ(zvBlockField<uint16_t>(o.data(), 22), 1);
  EXPECT_EQ(U32(o, 24), 41u);
  EXPECT_EQ(U32(o, 4092), 0x7FFFFFFEu);
  // Fill the overflow block, then add an ID below all: the largest IDs move on into a new block at the end.
  for (int32_t id = 42; id < 42 + 507; ++id)
    made.emplace_back(id, Child(&t, id));
  EXPECT_EQ(zvBlockField<uint16_t>(fH.Block(fFile, &t, overflow).data(), 22), 508);
  made.emplace_back(1, Child(&t, 1));
  o = fH.Block(fFile, &t, overflow);
  const uint32_t second = U32(o, 16);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(U32(o, 24), 40u); // the section's largest moved down
  const std::vector<uint8_t> last = fH.Block(fFile, &t, second);
  EXPECT_EQ(zvBlockField<uint16_t>(last.data(), 22), 1);
  EXPECT_EQ(U32(last, 24), 548u);
  t.Commit();
  // Every ID is found again without a transaction, and an existing one is never created twice.
  std::unique_ptr<TzvBaseFileHeaderAccess> root;
  Tzv2xFileHeaderAccess* r = Root(root, nullptr, false);
  for (const auto& [id, number] : made)
    EXPECT_EQ(r->GetHeaderBlockForID(nullptr, id), number) << id;
  EXPECT_EQ(zvseCodeOf([&] { r->GetHeaderBlockForID(nullptr, 5); }), zvrcCorruptHeader);
}

TEST_F(ChildHeaderTest, ARolledBackChildHeaderIsNotReused) {
  TzvBlockAccess child(fFile, fMain.get(), u"t", 3);
  {
    TzvTestTransaction t(fH.BM.get());
    std::unique_ptr<TzvBaseFileHeaderAccess> h(child.HeaderAccess(&t, true));
    h->RegisterHeaderSection("Stream", 8, true, false);
    h.reset();
    t.Rollback();
  }
  // The block access looks its block up again: outside a transaction the child is unknown.
  EXPECT_EQ(zvseCodeOf([&] { std::unique_ptr<TzvBaseFileHeaderAccess> h(child.HeaderAccess(nullptr, false)); }),
            zvrcObjectNotFound);
}

TEST_F(ChildHeaderTest, AnOverflowChainLinkingBackIsRefusedAtTheLink) {
  // Two overflow blocks: 31 IDs in the section, 508 in the first block, 1 in the second.
  {
    TzvTestTransaction t(fH.BM.get());
    for (int32_t id = 1; id <= 540; ++id) Child(&t, id);
    t.Commit();
  }
  const uint32_t section = 4091 - 253;
  const uint32_t first = U32(fH.Block(fFile, nullptr, 0), section + 248);
  const uint32_t second = U32(fH.Block(fFile, nullptr, first), 16);
  ASSERT_NE(second, 0u);
  const struct {
    const char* what;
    uint32_t block, next;
  } cases[] = {
      {"the first block linked to itself", first, first},
      {"the second block linked to itself", second, second},
      {"the second block linked back to the first", second, first},
  };
  TzvBlockAccess child(fFile, fMain.get(), u"t", 540);
  for (const auto& c : cases) {
    TzvTestTransaction t(fH.BM.get());
    TzvReleaseMethod release;
    PzvBlock b = fH.BM->GetBlock(fFile, &t, c.block, true, release);
    zvSetBlockField<uint32_t>(b, 16, c.next);
    release(b);
    std::unique_ptr<TzvBaseFileHeaderAccess> root;
    EXPECT_EQ(zvseCodeOf([&] { Root(root, &t, true)->GetHeaderBlockForID(&t, 540); }), zvrcCorruptHeader)
        << c.what;
    // A child table's header access looks its block up through the chain as well; so does a new child.
    EXPECT_EQ(zvseCodeOf([&] { std::unique_ptr<TzvBaseFileHeaderAccess> h(child.HeaderAccess(&t, false)); }),
              zvrcCorruptHeader)
        << c.what;
    EXPECT_EQ(zvseCodeOf([&] { Child(&t, 600); }), zvrcCorruptHeader) << c.what;
    root.reset();
    t.Rollback();
  }
}

// The header block taken without a header access (what a record engine's delete uses): a table without a main file
// gets its block 0 as its transaction sees it; a child table gets nothing and opens its header access, which finds
// its child header block.
TEST_F(ChildHeaderTest, OnlyATableWithoutMainFileTakesItsHeaderBlockDirectly) {
  TzvTestTransaction t(fH.BM.get()), other(fH.BM.get());
  TzvBlockAccess child(fFile, fMain.get(), u"t", 7);
  TzvReleaseMethod none;
  EXPECT_EQ(zvseOwnHeaderBlock(&child, &t, true, none), nullptr);
  uint16_t offset = 0;
  {
    std::unique_ptr<TzvBaseFileHeaderAccess> h(fMain->HeaderAccess(&t, true));
    offset = h->RegisterHeaderSection("Probe", 4, true, false);
  }
  {
    TzvBlockGuard own;
    own.Block = zvseOwnHeaderBlock(fMain.get(), &t, true, own.Method);
    ASSERT_NE(own.Block, nullptr);
    EXPECT_EQ(zvBlockThisBlock(own.Block), 0u);
    EXPECT_EQ(U32(fH.Block(fFile, &t, 0), offset), 0u);
    zvSetBlockField<uint32_t>(own.Block, offset, 0xC0FFEE);
  }
  std::unique_ptr<TzvBaseFileHeaderAccess> seen(fMain->HeaderAccess(&t, false));
  EXPECT_EQ(zvBlockField<uint32_t>(seen->Header, offset), 0xC0FFEEu);
  seen.reset();
  EXPECT_NE(U32(fH.Block(fFile, &other, 0), offset), 0xC0FFEEu);
  t.Commit();
  other.Commit();
  EXPECT_EQ(U32(fH.Block(fFile, nullptr, 0), offset), 0xC0FFEEu);
}

} // namespace
