// The simple BLOB engine over a real table file: one block for a new BLOB, chains that grow block by block, writes
// inside a chain, truncation cutting the chain, deleted numbers, file and link BLOBs read-only, number checks, the
// high half of numbers by table version, a byte-vector model, and damaged chains refused without endless walks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseBlobEngineSimple.h"
#include "zvseTableFileHarness.h"
#include "zvseTestHelpers.h"
#include "zvsrRequestDeadline.h"

namespace {

// Passed as the descriptor's ID in SetUp and again to GetBlock in Patch32. The two must agree,
// because the blocks patched there belong to the engine built from that descriptor.
constexpr int32_t kSiID = 12;
// Byte offsets inside a BLOB block: the kind is at 16, the next block number at 17 to 20, the BLOB
// length at 21 to 24 and the used count at 25 and 26. Data therefore starts at 27, which is why
// Capacity is the block size minus 27.
constexpr uint32_t kSiNext = 17, kSiLength = 21, kSiUsed = 25;

class SimpleBlobTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDescriptor.SetID(kSiID);
    fDescriptor.SetBlobEngine(u"zv1xSimple");
    // 47500 lies above 47004, so the tests ignore the high half of BLOB numbers unless they reopen
    // with an older version.
    Open(47500);
    // File BLOBs are accepted only with a configured folder (the files themselves are not opened here).
    zvFileBlobFolder = u"/nonexistent-blob-files";
  }
  // The folder setting and the failed flag live outside the fixture, so they are put back here, or
  // the next test would inherit them.
  void TearDown() override {
    zvFileBlobFolder.clear();
    fEngine.reset();
    *zvGetFailedFlag() = false;
  }
  // Builds a new file, access and engine, and may be called again within a test. The old engine
  // goes first because it was created over the access object that is replaced further down. The
  // version is set before the access and the engine are created on the file.
  void Open(int32_t aVersion) {
    fEngine.reset();
    fFile = fH.Create();
    fFile->fiZorvaVersion = aVersion;
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    // The cast is unchecked: it relies on the engine name set in SetUp selecting the simple
    // engine. Another name there would make every call through E() undefined.
    fEngine.reset(static_cast<TzvSimpleBlobEngine*>(
        TzvBaseBlobEngine::CreateEngine(&fDescriptor, TzvBlockAccessList{fAccess.get()}, nullptr)));
  }
  TzvSimpleBlobEngine* E() { return fEngine.get(); }
  // The default length asks for more than a BLOB holds, and Read stops at the BLOB's end, so it
  // means "from the offset to the end". Engine errors pass through as exceptions, which lets
  // callers wrap this in zvseCodeOf.
  std::vector<uint8_t> ReadAll(TzvBaseTransaction* aTrans, TzvBlobNr aNr, uint32_t aOffset = 0,
                               uint32_t aLen = 0xFFFFFFFFu) {
    TzvMemoryStream stream;
    EXPECT_EQ(E()->Read(aTrans, aNr, aOffset, aLen, nullptr, &stream), 0);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(p, p + stream.Size());
  }
  std::vector<uint8_t> Block(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber) {
    return fH.Block(fFile, aTrans, aNumber);
  }
  // Writes a value straight into a block, bypassing the engine's own checks. The used count needs
  // a16: a 32-bit write at 25 would also overwrite the first two data bytes at 27 and 28.
  void Patch32(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock, uint32_t aOffset, uint32_t aValue, bool a16 = false) {
    TzvBlockGuard held;
    held.Block = fAccess->GetBlock(aTrans, aBlock, kSiID, true, held.Method);
    if (a16)
      zvsePut16(held.Block, aOffset, static_cast<uint16_t>(aValue));
    else
      zvsePut32(held.Block, aOffset, aValue);
  }
  // The same size and seed give the same bytes on every platform, since the output of mt19937 is
  // fixed by the standard.
  static std::vector<uint8_t> Bytes(size_t aSize, uint32_t aSeed) {
    std::vector<uint8_t> v(aSize);
    std::mt19937 rng(aSeed);
    for (auto& b : v)
      b = static_cast<uint8_t>(rng());
    return v;
  }
  TzvString NotBlobText(TzvBlockNumber aBlock) {
    return zvFormat(u"Block just read from file is not a valid BLOB data block [%s, %d]",
                    {E()->BlobFile()->fiName(), int64_t(aBlock)});
  }

  // Members are destroyed in reverse order, so the engine goes before the access object, and that
  // before the harness that made the file. Keep this order when adding members.
  TzvTableFileHarness fH;
  TzvBaseBlobDescriptor fDescriptor{nullptr};
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvSimpleBlobEngine, FreeObject> fEngine;
};

TEST_F(SimpleBlobTest, ChainsGrowAndShrinkBlockByBlock) {
  TzvTestTransaction t(fH.BM.get());
  const uint32_t capacity = E()->Capacity();
  EXPECT_EQ(capacity, fAccess->fiBlockSizeBytes() - 27);
  // A new BLOB: one block, freed by FreeBlob; the old number then reads as no BLOB block.
  TzvBlobNr fresh = 0;
  E()->AddBlob(&t, fresh);
  const std::vector<uint8_t> first = Block(&t, TzvBlockNumber(fresh));
  EXPECT_EQ(std::memcmp(first.data(), "ZVBH", 4), 0);
  EXPECT_EQ(first[16], 0);
  // 0xFFFFFFFF in the next field marks the end of a chain.
  EXPECT_EQ(U32(first, kSiNext), 0xFFFFFFFFu);
  EXPECT_EQ(U32(first, kSiLength), 0u);
  EXPECT_EQ(U16(first, kSiUsed), 0u);
  // FreeBlob gives back only an empty BLOB and returns true for it. Further down it returns false
  // for one that holds data, which stays intact until DeleteBlob.
  EXPECT_TRUE(E()->FreeBlob(&t, fresh));
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { ReadAll(&t, fresh); }, &message), zvrcBlobError);
  EXPECT_EQ(message, NotBlobText(TzvBlockNumber(fresh)));

  // Capacity + 1 bytes: a full block and one byte in a second.
  TzvBlobNr nr = 0;
  E()->AddBlob(&t, nr);
  const std::vector<uint8_t> big = Bytes(capacity + 1, 1);
  E()->Write(&t, nr, 0, uint32_t(big.size()), big.data());
  std::vector<TzvBlockNumber> chain = E()->ChainOf(&t, nr);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(U16(Block(&t, chain[0]), kSiUsed), capacity);
  EXPECT_EQ(U16(Block(&t, chain[1]), kSiUsed), 1u);
  EXPECT_EQ(ReadAll(&t, nr), big);
  EXPECT_FALSE(E()->FreeBlob(&t, nr));

  // 10 bytes at 100 of 10,000 change exactly those; lengths and used counts stay.
  TzvBlobNr ten = 0;
  E()->AddBlob(&t, ten);
  // 10,000 bytes must span at least three blocks so that the truncation below has one to give
  // back; this holds while the capacity is under 5,000.
  std::vector<uint8_t> model = Bytes(10000, 2);
  E()->Write(&t, ten, 0, 10000, model.data());
  chain = E()->ChainOf(&t, ten);
  std::vector<uint16_t> used;
  for (TzvBlockNumber b : chain)
    used.push_back(U16(Block(&t, b), kSiUsed));
  const std::vector<uint8_t> patch = Bytes(10, 3);
  E()->Write(&t, ten, 100, 10, patch.data());
  std::memcpy(model.data() + 100, patch.data(), 10);
  EXPECT_EQ(ReadAll(&t, ten), model);
  EXPECT_EQ(E()->ChainOf(&t, ten), chain);
  for (size_t i = 0; i < chain.size(); ++i)
    EXPECT_EQ(U16(Block(&t, chain[i]), kSiUsed), used[i]);
  EXPECT_EQ(U32(Block(&t, chain[0]), kSiLength), 10000u);
  // Truncating into the second block keeps two and gives the rest back.
  ASSERT_GE(chain.size(), 3u);
  E()->Truncate(&t, ten, capacity + 5);
  EXPECT_EQ(E()->ChainOf(&t, ten), (std::vector<TzvBlockNumber>{chain[0], chain[1]}));
  EXPECT_EQ(U16(Block(&t, chain[1]), kSiUsed), 5u);
  EXPECT_EQ(U32(Block(&t, chain[1]), kSiNext), 0xFFFFFFFFu);
  EXPECT_EQ(ReadAll(&t, ten), std::vector<uint8_t>(model.begin(), model.begin() + capacity + 5));
  // A BLOB's number is the number of its first block, so a released block can be probed by reading
  // it as a BLOB.
  EXPECT_EQ(zvseCodeOf([&] { ReadAll(&t, TzvBlobNr(chain[2])); }), zvrcBlobError);
  // To 0: the first block's used count is 0 as well, and the BLOB can be freed.
  E()->Truncate(&t, ten, 0);
  EXPECT_EQ(U16(Block(&t, chain[0]), kSiUsed), 0u);
  EXPECT_EQ(ReadAll(&t, ten), std::vector<uint8_t>());
  E()->Write(&t, ten, 0, 3, patch.data());
  EXPECT_EQ(ReadAll(&t, ten), std::vector<uint8_t>(patch.begin(), patch.begin() + 3));
  // Deleting gives every block back; the number then fails.
  E()->DeleteBlob(&t, nr);
  EXPECT_EQ(zvseCodeOf([&] { ReadAll(&t, nr); }, &message), zvrcBlobError);
  EXPECT_EQ(message, NotBlobText(TzvBlockNumber(nr)));
  t.Commit();
}

TEST_F(SimpleBlobTest, RefusalsCarryTheirTexts) {
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr nr = 0, file = 0, link = 0;
  E()->AddBlob(&t, nr);
  E()->AddFileBlob(&t, u"f.bin", file);
  E()->AddBlobLink(&t, u"Other", 42, link);
  const uint8_t data[4] = {1, 2, 3, 4};
  // The length becomes 4, and the refusals below are measured against it: offset 5 and truncate
  // length 9 both lie past the end.
  E()->Write(&t, nr, 0, 4, data);
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, file, 0, 1, data); }, &message), zvrcFieldReadOnly);
  EXPECT_EQ(message, zvFormat(u"Cannot write to a file BLOB [%s, (%d)]", {E()->BlobFile()->fiName(), int64_t(file)}));
  EXPECT_EQ(zvseCodeOf([&] { E()->Truncate(&t, file, 0); }), zvrcFieldReadOnly);
  // A link's block holds its reference, not data: neither written nor truncated.
  EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, link, 0, 1, data); }), zvrcFieldReadOnly);
  EXPECT_EQ(zvseCodeOf([&] { E()->Truncate(&t, link, 0); }), zvrcFieldReadOnly);
  TzvString name;
  TzvBlobNr source = 0;
  EXPECT_TRUE(E()->IsBlobLink(&t, link, name, source));
  EXPECT_EQ(name, u"Other");
  EXPECT_EQ(source, 42);
  EXPECT_TRUE(E()->IsFileBlob(&t, file, name));
  EXPECT_EQ(name, u"f.bin");
  EXPECT_FALSE(E()->IsFileBlob(&t, nr, name));
  EXPECT_FALSE(E()->FreeBlob(&t, file));

  EXPECT_EQ(zvseCodeOf([&] { ReadAll(&t, 0); }, &message), zvrcInvalidBlobHandle);
  EXPECT_EQ(message, zvFormat(u"Number is not a valid Zorvane BLOB number [%s, (%d)]",
                              {E()->BlobFile()->fiName(), int64_t(0)}));
  EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, nr, 5, 1, data); }, &message), zvrcInvalidBlobOffset);
  EXPECT_EQ(message, zvFormat(u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
                              {E()->BlobFile()->fiName(), int64_t(nr), int64_t(5), int64_t(4)}));
  EXPECT_EQ(zvseCodeOf([&] { E()->Truncate(&t, nr, 9); }, &message), zvrcInvalidBlobLength);
  EXPECT_EQ(message, zvFormat(u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
                              {E()->BlobFile()->fiName(), int64_t(nr), int64_t(9), int64_t(4)}));
  // Unlike 0, this number has a valid form but names a block beyond the end of the file, hence the
  // different code.
  EXPECT_EQ(zvseCodeOf([&] { ReadAll(&t, 0x7FFFFFF0); }), zvrcInvalidBlockNumber);
  // Offset 4 plus size 0xFFFFFFFC is 2^32, which wraps to 0 in 32 bits. The call must be refused
  // before copying, as the source holds only four bytes.
  EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, nr, 4, 0xFFFFFFFFu - 3, data); }), zvrcInvalidParameter);
  EXPECT_EQ(ReadAll(&t, nr), std::vector<uint8_t>(data, data + 4));
  // Above version 47004 the high half is a version: ignored and advanced.
  TzvBlobNr next = nr;
  E()->IncBlobNr(next);
  // Only the high half advances, by one; the low 32 bits still pick the block, so both numbers
  // read the same data.
  EXPECT_EQ(uint64_t(next), uint64_t(nr) + (uint64_t{1} << 32));
  EXPECT_EQ(ReadAll(&t, next), std::vector<uint8_t>(data, data + 4));
  t.Commit();
}

TEST_F(SimpleBlobTest, HighHalfOfNumbersIsARangeErrorUpToVersion47004) {
  Open(47004);
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr nr = 0;
  E()->AddBlob(&t, nr);
  TzvBlobNr next = nr;
  E()->IncBlobNr(next);
  EXPECT_EQ(next, nr);
  // Here the high half is part of the number, so bit 32 makes it too large for a block number. The
  // error is an ERangeError, not an engine result code.
  EXPECT_THROW(ReadAll(&t, TzvBlobNr(uint64_t(nr) | (uint64_t{1} << 32))), ERangeError);
  t.Commit();
}

// Each step runs in its own committed transaction, so the chain carries over from step to step, as
// the model does.
TEST_F(SimpleBlobTest, ChainsFollowAByteModel) {
  std::mt19937 rng(77);
  TzvBlobNr nr = 0;
  std::vector<uint8_t> model;
  {
    TzvTestTransaction t(fH.BM.get());
    E()->AddBlob(&t, nr);
    t.Commit();
  }
  for (int step = 0; step < 60; ++step) {
    TzvTestTransaction t(fH.BM.get());
    const uint32_t op = rng() % 3;
    if (op < 2) {
      // Op 0 appends at the end and op 1 starts inside the data. The offset never exceeds the
      // length, which Write would refuse, and the empty check avoids a modulo by zero.
      const uint32_t offset = op == 0 ? uint32_t(model.size()) : (model.empty() ? 0 : rng() % model.size());
      const uint32_t size = 1 + rng() % 30000;
      const std::vector<uint8_t> data = Bytes(size, rng());
      E()->Write(&t, nr, offset, size, data.data());
      // A write starting inside may run past the end and lengthen the BLOB: 3,000 bytes at 4,000
      // of 5,000 give 7,000. One that ends earlier leaves the length alone.
      if (model.size() < offset + size) model.resize(offset + size);
      std::memcpy(model.data() + offset, data.data(), size);
    } else if (!model.empty()) {
      const uint32_t length = rng() % model.size();
      E()->Truncate(&t, nr, length);
      model.resize(length);
    }
    uint32_t length = 0;
    ASSERT_EQ(E()->GetBlobLength(&t, nr, nullptr, length), 0);
    ASSERT_EQ(length, model.size());
    ASSERT_EQ(ReadAll(&t, nr), model) << step;
    for (int k = 0; k < 5 && !model.empty(); ++k) {
      const uint32_t offset = rng() % model.size(), len = 1 + rng() % 9000;
      // A read reaching past the end returns only the bytes that exist, so the expected range is
      // cut at the model's size.
      const uint32_t end = std::min<uint32_t>(offset + len, uint32_t(model.size()));
      ASSERT_EQ(ReadAll(&t, nr, offset, len), std::vector<uint8_t>(model.begin() + offset, model.begin() + end));
    }
    // Rounds up to whole blocks, but an empty BLOB keeps its first one. With a capacity of 1,000,
    // for example, 0 and 1,000 bytes take one block and 1,001 take two.
    EXPECT_EQ(E()->ChainOf(&t, nr).size(), std::max<size_t>(1, (model.size() + E()->Capacity() - 1) / E()->Capacity()));
    t.Commit();
  }
}

// Chains from a damaged file: a loop, a used count above the block's room, a chain shorter than its length, a link
// pointing outside the file, a name longer than its block. Every walk stops with 11896 (15409 for the number).
TEST_F(SimpleBlobTest, DamagedChainsAreRefused) {
  struct Case {
    const char* name;
    uint32_t block; // 0: first, 1: second
    uint32_t offset;
    uint32_t value;
    bool a16;
    TzvResult code;
    TzvResult deleteCode; // a delete walks the chain, not the length
  };
  // The loop's value of 0 is only a placeholder, since the real block number is known once the
  // chain exists. The overlong length is the one case where a delete succeeds, as the links
  // themselves are intact.
  const Case cases[] = {
      {"loop back to the first block", 1, kSiNext, 0, false, zvrcBlobError, zvrcBlobError},
      {"used above the room", 1, kSiUsed, 0xFFFF, true, zvrcBlobError, zvrcBlobError},
      {"chain shorter than the length", 0, kSiLength, 0x7FFFFFFF, false, zvrcBlobError, 0},
      {"next outside the file", 0, kSiNext, 0x00FFFFFE, false, zvrcInvalidBlockNumber, zvrcInvalidBlockNumber},
      {"kind unknown", 0, 16, 7, true, zvrcBlobError, zvrcBlobError},
  };
  for (const Case& c : cases) {
    TzvTestTransaction t(fH.BM.get());
    TzvBlobNr nr = 0;
    E()->AddBlob(&t, nr);
    // Three full blocks, so both blocks that get patched have a successor and the damage sits in
    // the middle of a walk.
    const std::vector<uint8_t> data = Bytes(3 * E()->Capacity(), 4);
    E()->Write(&t, nr, 0, uint32_t(data.size()), data.data());
    const std::vector<TzvBlockNumber> chain = E()->ChainOf(&t, nr);
    uint32_t value = c.value;
    // The cases are picked by their text, so renaming one in the table without changing it here
    // would drop its special handling.
    if (std::string(c.name) == "loop back to the first block") value = chain[0];
    if (std::string(c.name) == "chain shorter than the length") {
      Patch32(&t, chain[0], c.offset, value);
    } else if (std::string(c.name) == "kind unknown") {
      TzvBlockGuard held;
      held.Block = fAccess->GetBlock(&t, chain[0], kSiID, true, held.Method);
      // Set as a single byte, because a 16-bit write at 16 would also change the first byte of the
      // next field.
      held.Block[16] = 7;
    } else {
      Patch32(&t, chain[c.block], c.offset, value, c.a16);
    }
    EXPECT_EQ(zvseCodeOf([&] {
                TzvMemoryStream s;
                E()->Read(&t, nr, 0, 0xFFFFFFFFu, nullptr, &s);
              }),
              c.code)
        << c.name;
    // Whether an append meets the damage depends on the blocks it visits, so success is accepted
    // here as well; only the read and the delete have a fixed result.
    const TzvResult write = zvseCodeOf([&] { E()->Write(&t, nr, uint32_t(data.size()), 10, data.data()); });
    EXPECT_TRUE(write == c.code || write == zvrcBlobError || write == 0) << c.name << " " << write;
    EXPECT_EQ(zvseCodeOf([&] { E()->DeleteBlob(&t, nr); }), c.deleteCode) << c.name;
    // Rolling back discards the damage, so the next case starts on an undamaged file.
    t.Rollback();
  }
  // A name longer than its block.
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr file = 0;
  E()->AddFileBlob(&t, u"x.bin", file);
  // A file BLOB stores its name's length as 16 bits at the start of the data area. 65,535 exceeds
  // the block, so IsFileBlob has to check it before copying the name.
  Patch32(&t, TzvBlockNumber(file), 27, 0xFFFF, true);
  TzvString name;
  EXPECT_EQ(zvseCodeOf([&] { E()->IsFileBlob(&t, file, name); }), zvrcBlobError);
  t.Rollback();
}

} // namespace
