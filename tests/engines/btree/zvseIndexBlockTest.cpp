// Index blocks in a real block cache: the verified read with its errors and change counter, node creation, and the
// header checks a node read from a file must pass.
#include <gtest/gtest.h>

#include "storage/zvsrCacheFixture.h"
#include "zvllConst.h"
#include "zvseBstarBlockStore.h"
#include "zvseBstarInsert.h"
#include "zvseBstarSearch.h"
#include "zvseIndexBlock.h"
#include "zvseTestKeys.h"
#include "zvseTreeChecker.h"

#include <map>
#include <random>
#include <set>

namespace {

// Header values of one index kept in memory; the file header comes from the block access.
class TzvMemoryIndexHeader : public TzvBaseIndexHeaderAccess {
public:
  TzvMemoryIndexHeader(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile)
      : TzvBaseIndexHeaderAccess(aTrans, nullptr, true, true, 0, 0) {
    // Taken with the same transaction the base was given, so the file header is used under the
    // transaction that also makes the nodes.
    bhaFileHeader = aFile->HeaderAccess(aTrans, true);
  }
  uint32_t GetIndexRoot() override { return Root; }
  void SetIndexRoot(uint32_t aValue) override { Root = aValue; }
  uint32_t GetIndexPageCount() override { return Pages; }
  void SetIndexPageCount(uint32_t aValue) override { Pages = aValue; }
  uint32_t GetIndexKeyCount() override { return Keys; }
  void SetIndexKeyCount(uint32_t aValue) override { Keys = aValue; }
  TzvLSN GetIndexLSN() override { return 0; }
  // Root starts at 0xFFFFFFFF with no pages, the state from which the tree test makes its first
  // insert. These values live only in this object and never reach the file, so a later reader has
  // to be handed the root number directly.
  uint32_t Root = 0xFFFFFFFF, Pages = 0, Keys = 0;
};

// Gives each test one index file, the block access on it and one open transaction. Tests that need
// the index header build a TzvMemoryIndexHeader from fTrans and fAccess, so the header must not be
// used once fTrans is gone.
class IndexBlockTest : public CacheFixture {
protected:
  void SetUp() override {
    fFile = OpenDiskFile(3, u"/data/t.idx");
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
  }
  // The transaction is rolled back and destroyed first, then the block access, and the base
  // fixture goes last because both were built on its cache and file.
  void TearDown() override {
    // Null when a test has already ended its transaction and reset the pointer, as the tree test
    // does after its commit.
    if (fTrans != nullptr) {
      fBM->RollbackTransaction(fTrans.get());
      fTrans.reset();
    }
    fAccess.reset();
    CacheFixture::TearDown();
  }
  // A new leaf of index 3 through a header of the test's transaction.
  TzvBlockNumber NewLeaf(TzvMemoryIndexHeader& aHeader, int32_t aIndexNumber = 3) {
    TzvReleaseMethod release;
    PzvBlock b = zvNewNode(&aHeader, 0, aIndexNumber, true, release);
    // The number is read while the block is still held. The caller gets only this number and reads
    // the node again through it, so no block pointer outlives the release.
    const TzvBlockNumber n = zvBlockThisBlock(b);
    release(b);
    return n;
  }
  // Runs the call and turns an index engine exception into its error code and UTF-8 message, so
  // that tests can compare both as values. Exceptions of other types are not caught here and fail
  // the test.
  template <class F> static std::pair<TzvResult, std::string> Raised(F aCall) {
    try {
      aCall();
    } catch (const EzvBaseIndexEngineException& e) {
      return {e.ErrorCode(), zvStringToUtf8(e.Message())};
    }
    // Code 0 means that nothing was raised; the node header test relies on it for its valid cases.
    return {0, std::string()};
  }

  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  // Built with the fixture object, before SetUp runs, so fBM must already exist when the base
  // class has been constructed.
  std::unique_ptr<TzvTestTransaction> fTrans = std::make_unique<TzvTestTransaction>(fBM.get());
};

// A fresh node has no neighbours (-1), an empty window at slot 0 and a change counter whose low
// half is 0; the high half carries a random tag. Pages must grow by one for each node made.
TEST_F(IndexBlockTest, NewNodeWritesAGoldenHeaderAndCountsThePage) {
  TzvMemoryIndexHeader header(fTrans.get(), fAccess.get());
  TzvReleaseMethod release;
  PzvBlock b = zvNewNode(&header, 0, 3, true, release);
  const TzvBlockNumber n = zvBlockThisBlock(b);
  EXPECT_TRUE(zvIsIndexBlock(b));
  EXPECT_EQ(zvIbhPrevLeaf(b), -1);
  EXPECT_EQ(zvIbhNextLeaf(b), -1);
  EXPECT_EQ(zvIbhFirstSlot(b), 0);
  EXPECT_EQ(zvIbhKeyCount(b), 0);
  EXPECT_EQ(zvIbhNodeType(b), 2);
  EXPECT_EQ(zvIbhIndexNumber(b), 3);
  EXPECT_EQ(zvIbhChangeCounter(b) & 0xFFFFFFFF, 0);
  const int64_t firstTag = zvIbhChangeCounter(b);
  release(b);
  EXPECT_EQ(header.Pages, 1u);

  // The same call with the leaf flag off gives node type 1 instead of 2, and index number 0 is
  // accepted.
  b = zvNewNode(&header, 0, 0, false, release);
  EXPECT_EQ(zvIbhNodeType(b), 1);
  EXPECT_NE(zvBlockThisBlock(b), n);
  // Tags are drawn at random: two nodes made one after the other do not share one (a 2^-32 chance).
  EXPECT_NE(zvIbhChangeCounter(b), firstTag);
  release(b);
  EXPECT_EQ(header.Pages, 2u);

  // Index number 256 is one more than a byte can hold. It has to be refused before the page is
  // counted, which is why Pages is still 2 afterwards.
  EXPECT_THROW(zvNewNode(&header, 0, 256, true, release), ERangeError);
  EXPECT_EQ(header.Pages, 2u);
}

// The last argument of ReadVfyInxBlock tells whether the block is read for writing. Each such read
// adds one to the counter even though the test changes nothing in the block.
TEST_F(IndexBlockTest, ReadingForWritingAdvancesTheCounterReadingDoesNot) {
  TzvMemoryIndexHeader header(fTrans.get(), fAccess.get());
  const TzvBlockNumber n = NewLeaf(header);
  TzvReleaseMethod release;
  PzvBlock b = ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, n, false);
  const int64_t start = zvIbhChangeCounter(b);
  release(b);
  for (int i = 0; i < 2; ++i) {
    b = ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, n, true);
    release(b);
  }
  b = ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, n, false);
  // Two reads for writing give start + 2. If the plain read just above counted as well, the result
  // would be start + 3.
  EXPECT_EQ(zvIbhChangeCounter(b), start + 2);
  release(b);
}

// The counter is one 64-bit number although its high half starts out as a tag. With tag 7 and a
// low half of 0xFFFFFFFF, one step gives tag 8 and a low half of 0.
TEST_F(IndexBlockTest, CounterCarriesFromTheLowHalfIntoTheTag) {
  // A bare buffer is enough, because these calls touch only the node header and need no cache.
  std::vector<uint8_t> block(64, 0);
  zvSetIbhChangeCounter(block.data(), 0x00000007FFFFFFFFLL);
  zvAdvanceChangeCounter(block.data());
  EXPECT_EQ(zvIbhChangeCounter(block.data()), 0x0000000800000000LL);
  zvSetIbhChangeCounter(block.data(), -1); // the whole counter wraps without overflow
  zvAdvanceChangeCounter(block.data());
  EXPECT_EQ(zvIbhChangeCounter(block.data()), 0);
}

// Covers three ways a read can fail: the block lies past the end, is not an index block, or
// carries another block's number. The first two are checked by code and by message text, since the
// message must name the file and the block.
TEST_F(IndexBlockTest, BadBlocksRaiseWithFileAndBlock) {
  TzvMemoryIndexHeader header(fTrans.get(), fAccess.get());
  const TzvBlockNumber leaf = NewLeaf(header);
  // A block past the visible ones.
  auto beyond = Raised([&] {
    TzvReleaseMethod release;
    ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, 40, false);
  });
  EXPECT_EQ(beyond.first, zvrcInvalidBlockNumber);
  EXPECT_NE(beyond.second.find("Block number is either < 0, or >= number of blocks in file"), std::string::npos);
  // The closing bracket pins the whole number: "block 40]" would not match a message about block
  // 401.
  EXPECT_NE(beyond.second.find("t.idx, block 40]"), std::string::npos);
  // A block of another kind (block 1 is a plain data block of the test format).
  auto foreign = Raised([&] {
    TzvReleaseMethod release;
    ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, 1, false);
  });
  EXPECT_EQ(foreign.first, zvrcNotIndexBlock);
  EXPECT_NE(foreign.second.find("Block just read from file is not a valid index block"), std::string::npos);
  EXPECT_NE(foreign.second.find("block 1]"), std::string::npos);
  // An index block whose own number is not the one asked for: the block storage refuses it before the index
  // checks run, and nothing is handed out.
  {
    TzvReleaseMethod release;
    // Read for writing, so that the changed number stays in the transaction's block and the next
    // read meets it.
    PzvBlock b = ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, leaf, true);
    zvSetBlockThisBlock(b, leaf + 7);
    release(b);
  }
  TzvReleaseMethod release;
  // The refusal comes from the block storage and not from the index checks, so the test accepts
  // any exception type instead of going through Raised.
  EXPECT_ANY_THROW(ReadVfyInxBlock(fTrans.get(), fAccess.get(), 0, release, leaf, false));
}

// A leaf is valid while first slot + count stays within MaxLeaf: 5 + 3 = 8 passes, 5 + 4 = 9 does
// not. An internal node must start at slot 0 and hold 1 to MaxInternal keys, while a leaf may be
// empty. The index number must match as well.
TEST_F(IndexBlockTest, NodeHeadersAreCheckedBeforeSlotsAreUsed) {
  struct Case {
    const char* What;
    uint8_t Type;
    uint8_t Index;
    uint16_t First, Count;
    bool Valid;
  };
  // MaxInternal 10, MaxLeaf 8, index 3.
  const Case cases[] = {
      {"leaf with a full window", 2, 3, 0, 8, true},
      {"leaf window at the end", 2, 3, 5, 3, true},
      {"empty leaf", 2, 3, 4, 0, true},
      {"leaf window beyond capacity", 2, 3, 5, 4, false},
      {"leaf count beyond capacity", 2, 3, 0, 9, false},
      {"internal node", 1, 3, 0, 10, true},
      {"internal node past capacity", 1, 3, 0, 11, false},
      {"internal node not from slot 0", 1, 3, 1, 2, false},
      {"internal node without keys", 1, 3, 0, 0, false},
      {"unknown node type", 3, 3, 0, 1, false},
      {"node of another index", 2, 4, 0, 1, false},
  };
  std::vector<uint8_t> block(4096, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each pass formats the shared buffer again, so that it is an index block before single header
    // fields are overwritten.
    zvFormatNode(block.data(), c.Type == 2, c.Index);
    // Written directly because zvFormatNode can only choose between leaf and internal node, and
    // one case needs type 3.
    zvSetBlockField<uint8_t>(block.data(), zvcIbhNodeType, c.Type);
    zvSetIbhFirstSlot(block.data(), c.First);
    zvSetIbhKeyCount(block.data(), c.Count);
    auto r = Raised([&] { zvVerifyNode(block.data(), fAccess.get(), 9, 3, 10, 8); });
    EXPECT_EQ(r.first, c.Valid ? 0 : zvrcNotIndexBlock);
  }
}

// Inserts random keys and keeps the same values in a std::set as the reference, checks the tree's
// structure inside the writing transaction, then commits and searches it from a second one. About
// 1250 distinct keys at 19 per leaf need at least 66 leaves, more than the 21 children one
// internal node can have, so the tree gets at least three levels.
TEST_F(IndexBlockTest, TreeInTheBlockCacheSurvivesCommitAndIsReadInAnotherTransaction) {
  const uint32_t usable = fAccess->fiBlockSizeBytes();
  const TzvBstarLayout layout(usable, 200, false, false); // 200-byte unique keys: 19 per leaf, 20 per internal node
  const TzvBstarIndexFile index{fAccess.get(), 0, 3, &layout};
  TzvMemoryIndexHeader header(fTrans.get(), fAccess.get());
  std::vector<uint8_t> scratch, tempKey;
  std::set<uint64_t> model;
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 random(17);
  for (int i = 0; i < 1500; ++i) {
    const uint64_t v = 1 + random() % 4000;
    const auto key = zvTestKeyImage(v, 200);
    // Collects the blocks that one insert holds; they are released before the next insert starts.
    // The two buffers outside the loop are reused.
    TzvReleaseList held;
    TzvBstarBlockStore store(index, &header, held, scratch, tempKey);
    const TzvBstarInsertResult r = zvBstarInsert(store, layout, TzvValueKeySource{v}, TzvBstarDupRule::bdrUnique, false,
                                                 key.data(), 200, static_cast<TzvRefNr>(v));
    held.Release();
    // The set's insert returns false for a value drawn before, so a repeated key must be reported
    // as not inserted under the unique rule.
    ASSERT_EQ(r.Inserted, model.insert(v).second);
  }
  // The tree as the transaction sees it.
  std::map<uint32_t, std::vector<uint8_t>> images;
  TzvTreeCheckInput in;
  in.Layout = &layout;
  in.IndexNumber = 3;
  in.Root = zvBstarRoot(&header);
  in.KeyCount = static_cast<uint32_t>(model.size());
  in.PageCount = header.Pages;
  // Copies each block once and returns a pointer into the copy. These pointers stay valid while
  // more blocks are added, because a std::map does not move its elements.
  in.Block = [&](uint32_t n) -> const uint8_t* {
    auto it = images.find(n);
    if (it == images.end()) it = images.emplace(n, zvReadBlockCopy(fBM.get(), fFile, fTrans.get(), n)).first;
    return it->second.data();
  };
  // Orders entries by the number in the first eight bytes of the key. It compares instead of
  // subtracting, since a 64-bit difference would not fit the int32_t result.
  in.CompareEntries = [](const uint8_t* a, const uint8_t* b) -> int32_t {
    const uint64_t va = zvBlockField<uint64_t>(a, 0), vb = zvBlockField<uint64_t>(b, 0);
    return va < vb ? -1 : (va > vb ? 1 : 0);
  };
  EXPECT_EQ(zvCheckTree(in), "");
  // Fetched while the header's transaction still exists; the header is not used after the commit.
  const int64_t root = zvBstarRoot(&header);
  fTrans->Commit();
  // Keeps TearDown from rolling back a transaction that has already been committed.
  fTrans.reset();

  // Another transaction finds every entry and nothing else.
  TzvTestTransaction reader(fBM.get());
  // Samples every seventh value from 0 to 3997. Zero was never inserted, so it has to be reported
  // as missing.
  for (uint64_t v = 0; v <= 4001; v += 7) {
    TzvBstarBlockReader nodes(index, &reader, root);
    TzvBstarSearchOptions options;
    options.Action = TzvSearchKeyAction::skaEqualFirst;
    const TzvBstarSearchResult r = zvBstarSearchKey(nodes, layout, TzvValueKeySource{v}, options, TzvAcceptAll());
    EXPECT_EQ(r.Answer, model.count(v) != 0) << v;
  }
  // A reader sent to a block of another kind refuses it.
  TzvBstarBlockReader nodes(index, &reader, 1);
  EXPECT_EQ(Raised([&] { nodes.Get(1); }).first, zvrcNotIndexBlock);
  // TearDown knows only fTrans, so this local transaction has to be ended here.
  fBM->RollbackTransaction(&reader);
}

} // namespace
