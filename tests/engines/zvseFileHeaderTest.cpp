// The "ZV!1" and "ZV!2" header formats: block 0, allocation through the free-block cache and its maps, header
// sections and the block checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvseTableFileHarness.h"
#include "zvsrTestCipher.h"

namespace {

using namespace zvseHeader;

class HeaderFormatTest : public ::testing::Test {
protected:
  TzvTableFileHarness fH;
};

TEST_F(HeaderFormatTest, NewV2BlockZeroIsGolden) {
  TzvMemoryBlockFile* f = fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(),
                                    u"AStreamEngineNameLongerThanThirtyOneCharacters");
  const std::vector<uint8_t> b = fH.Block(f, nullptr, 0);
  ASSERT_EQ(b.size(), 4096u);
  std::vector<uint8_t> expected(4096, 0);
  std::memcpy(expected.data(), "ZV!2", 4);
  zvSetBlockField<uint32_t>(expected.data(), 20, 4092);
  zvSetBlockField<int32_t>(expected.data(), 24, -1);
  zvSetBlockField<uint32_t>(expected.data(), 32, 1);
  zvSetBlockField<uint32_t>(expected.data(), 36, 47500);
  expected[72] = 31;
  std::memcpy(expected.data() + 73, "AStreamEngineNameLongerThanThir", 31);
  zvSetBlockField<uint16_t>(expected.data(), 256, 4091);
  // The LSN at 8 is stamped by the commit; the rest is the format's.
  std::memcpy(expected.data() + 8, b.data() + 8, 8);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(f->fiBlockSizeBytes, 4092u);
  EXPECT_EQ(f->fiUsedBlocks, 1u);

  TzvMemoryBlockFile* g = fH.Reopen(f);
  EXPECT_EQ(g->fiBlockSize, TzvBlockSize::zvbs4k);
  EXPECT_EQ(g->fiBlockSizeBytes, 4092u);
  EXPECT_EQ(g->fiUsedBlocks, 1u);
  EXPECT_EQ(g->fiZorvaVersion, 47500);
  EXPECT_EQ(g->fiStreamEngineName, u"AStreamEngineNameLongerThanThir");
  EXPECT_TRUE(g->fiEncryptionEngineName.empty());
}

// A cipher of the XOR test engine that reserves 16 bytes per block and 48 in block 0 (44 + a 4-byte checksum).
const TzvBaseEncryptionEngine::TzvClass& WideCipher() {
  static const TzvBaseEncryptionEngine::TzvClass cls{
      [](const TzvString&, const TzvUnicodeStrings& aPasswords, uint8_t*, bool, bool) -> TzvBaseEncryptionEngine* {
        return new TzvXorTestEngine(aPasswords, true);
      },
      [](TzvBlockSize) -> uint32_t { return 16; }, 44, 4};
  return cls;
}

TEST_F(HeaderFormatTest, EncryptionReservesBlockAndHeaderSpace) {
  TzvBaseEncryptionEngine::Register(&WideCipher(), u"xorwide", false, 0);
  struct Unregister {
    ~Unregister() { TzvBaseEncryptionEngine::Unregister(&WideCipher()); }
  } unregister;
  TzvMemoryBlockFile* f = fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, u"xorwide");
  std::vector<uint8_t> b = fH.Block(f, nullptr, 0);
  EXPECT_EQ(U32(b, 20), 4076u);
  EXPECT_EQ(U16(b, 17), 48u);
  EXPECT_EQ(U16(b, 256), 4027u);
  EXPECT_EQ(b[40], 7);
  EXPECT_EQ(f->fiCheckSumSize, 4u);
  // The checksum ends one byte before B.
  EXPECT_EQ(f->fiHeaderAccessFactory->GetTableChecksum(b.data()), b.data() + 4076 - 4 - 1);
  EXPECT_EQ(f->fiHeaderAccessFactory->GetEncryptionEngineHeader(b.data()), b.data() + 4027);

  // Opening copies the stored checksum into the file object.
  const uint8_t stored[4] = {1, 2, 3, 4};
  std::memcpy(b.data() + 4071, stored, 4);
  f->fiHeaderAccessFactory->InitChecksum(b.data(), false);
  EXPECT_EQ(f->fiChecksum, std::vector<uint8_t>(stored, stored + 4));
  // Creating zero-fills it.
  f->fiHeaderAccessFactory->InitChecksum(b.data(), true);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4071, b.begin() + 4075), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(b[4075], 0);
}

TEST_F(HeaderFormatTest, MalformedBlockZeroIsRefusedWhenOpening) {
  TzvMemoryBlockFile* f = fH.Create();
  const std::vector<uint8_t> good = f->Bytes;
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t width;
    uint32_t value;
    TzvResult code;
  };
  const Case cases[] = {
      {"4 MB blocks", 16, 1, 5, zvrcCapabilityNotSupported},
      {"unknown block size code", 16, 1, 9, zvrcCorruptHeader},
      {"B beyond the block", 20, 4, 4093, zvrcCorruptHeader},
      {"B far too small", 20, 4, 100, zvrcCorruptHeader},
      {"no used blocks", 32, 4, 0, zvrcCorruptHeader},
      {"cache count above 20", 28, 4, 21, zvrcCorruptHeader},
      {"section top not B - area - 1", 256, 2, 4000, zvrcCorruptHeader},
      {"stream name longer than 31", 72, 1, 40, zvrcCorruptHeader},
      // The counts bound every block number the engines follow: they must fit the file as it is on disk.
      {"used blocks beyond the file", 32, 4, 2, zvrcCorruptHeader},
      {"used blocks of 2^32 - 1", 32, 4, 0xFFFFFFFFu, zvrcCorruptHeader},
      {"first map block 0", 24, 4, 0, zvrcCorruptHeader},
      {"first map block beyond the used blocks", 24, 4, 1, zvrcCorruptHeader},
      {"cached free number 0", 28, 4, 1, zvrcCorruptHeader},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data() + c.offset, &c.value, c.width);
    EXPECT_EQ(zvseCodeOf([&] { fH.Open(bytes, u"/data/bad.dat"); }), c.code) << c.what;
  }
}

TEST_F(HeaderFormatTest, NamesOutsideTheCodePageAreRefused) {
  EXPECT_EQ(zvseCodeOf([&] { fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"Stream\u4e00"); }),
            zvrcInvalidParameter);
  TzvMemoryBlockFile* f = fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"Str\u00e9am");
  EXPECT_EQ(fH.Reopen(f)->fiStreamEngineName, u"Str\u00e9am");
}

// ---- allocation -------------------------------------------------------------------------------------------------

class AllocationTest : public HeaderFormatTest {
protected:
  void SetUp() override { fFile = fH.Create(); }

  TzvBlockNumber New(TzvBaseTransaction* aTrans, int32_t aID = 0) {
    auto header = fH.Header(fFile, aTrans, true);
    TzvReleaseMethod release;
    PzvBlock b = header->GetNewBlock(aTrans, aID, release);
    const TzvBlockNumber n = zvBlockThisBlock(b);
    EXPECT_EQ(zvBlockField<int32_t>(b, fFile->fiBlockSizeBytes), aID);
    zvSetBlockSignature(b, zvMakeSignature("DATA"));
    release(b);
    return n;
  }
  void Free(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber) {
    auto header = fH.Header(fFile, aTrans, true);
    TzvReleaseMethod release;
    PzvBlock b = fH.BM->GetBlock(fFile, aTrans, aNumber, true, release);
    header->DeleteBlock(aTrans, b);
    release(b);
  }
  std::vector<uint8_t> Zero(TzvBaseTransaction* aTrans) { return fH.Block(fFile, aTrans, 0); }

  TzvMemoryBlockFile* fFile = nullptr;
};

TEST_F(AllocationTest, FreeBlockCacheSpillsToMapsAndRefillsFromThem) {
  {
    TzvTestTransaction t(fH.BM.get());
    EXPECT_EQ(New(&t), 1u);
    for (uint32_t n = 2; n <= 40; ++n)
      EXPECT_EQ(New(&t), n);
    t.Commit();
  }
  const size_t writtenBefore = fFile->Written.size();
  {
    TzvTestTransaction t(fH.BM.get());
    for (uint32_t n = 1; n <= 19; ++n)
      Free(&t, n);
    EXPECT_EQ(U32(Zero(&t), 28), 19u);
    Free(&t, 20);
    EXPECT_EQ(U32(Zero(&t), 28), 20u);
    // No map chain: the freed block becomes the first map block, five numbers stay cached.
    Free(&t, 21);
    std::vector<uint8_t> z = Zero(&t);
    EXPECT_EQ(U32(z, 28), 5u);
    EXPECT_EQ(U32(z, 24), 21u);
    std::vector<uint8_t> map = fH.Block(fFile, &t, 21);
    EXPECT_EQ(zvBlockSignature(map.data()), zvcFreeMapSignature);
    EXPECT_EQ(U32(map, 16), 0xFFFFFFFFu);
    EXPECT_EQ(U32(map, 20), 1016u);
    EXPECT_EQ(U32(map, 24), 15u);
    EXPECT_EQ(U32(map, 28), 6u);
    EXPECT_EQ(U32(map, 28 + 4 * 14), 20u);
    EXPECT_EQ(U32(map, 4092), 0x7FFFFFFFu);
    for (uint32_t n = 22; n <= 36; ++n)
      Free(&t, n);
    EXPECT_EQ(U32(Zero(&t), 28), 20u);
    // With a chain: 15 numbers go to the head map, the freed block is cached.
    Free(&t, 37);
    z = Zero(&t);
    EXPECT_EQ(U32(z, 28), 6u);
    EXPECT_EQ(U32(z, 104 + 4 * 5), 37u);
    EXPECT_EQ(U32(fH.Block(fFile, &t, 21), 24), 30u);
    t.Commit();
  }
  // Freed blocks never reach the disk; only the map block and block 0 are written.
  for (size_t i = writtenBefore; i < fFile->Written.size(); ++i) {
    const TzvBlockNumber n = fFile->Written[i];
    EXPECT_TRUE(n == 0 || n == 21) << n;
  }

  fFile = fH.Reopen(fFile);
  TzvTestTransaction t(fH.BM.get());
  const int32_t readsBefore = fFile->ReadCount.load();
  // The six cached numbers come back newest first, without reading the blocks.
  EXPECT_EQ(New(&t, 3), 37u);
  for (int i = 0; i < 5; ++i)
    New(&t);
  EXPECT_EQ(fFile->ReadCount.load(), readsBefore);
  EXPECT_EQ(U32(Zero(&t), 28), 0u);
  // An empty cache refills 15 numbers from the end of the head map block.
  New(&t);
  EXPECT_EQ(U32(Zero(&t), 28), 14u);
  EXPECT_EQ(U32(fH.Block(fFile, &t, 21), 24), 15u);
  for (int i = 0; i < 14; ++i)
    New(&t);
  // The map block emptied by the next refill is itself the new block, stamped with the caller's owner.
  EXPECT_EQ(New(&t, 7), 21u);
  const std::vector<uint8_t> z = Zero(&t);
  EXPECT_EQ(U32(z, 28), 15u);
  EXPECT_EQ(U32(z, 24), 0xFFFFFFFFu);
  EXPECT_EQ(U32(fH.Block(fFile, &t, 21), 4092), 7u);
  EXPECT_EQ(New(&t), U32(z, 104 + 4 * 14));
  t.Commit();
}

TEST_F(AllocationTest, ReadOnlyAccessAndFullTableAreRefused) {
  TzvTestTransaction t(fH.BM.get());
  New(&t);
  auto header = fH.Header(fFile, &t, false);
  TzvReleaseMethod release;
  PzvBlock b = fH.BM->GetBlock(fFile, &t, 1, true, release);
  EXPECT_EQ(zvseCodeOf([&] { header->GetNewBlock(&t, 0, release); }), zvrcWriteFailure);
  EXPECT_EQ(zvseCodeOf([&] { header->DeleteBlock(&t, b); }), zvrcWriteFailure);
  EXPECT_EQ(zvseCodeOf([&] { header->RegisterHeaderSection("Stream", 8, true, false); }), zvrcWriteFailure);
  release(b);
  header.reset();
  fFile->fiMaxBlocks = 2;
  EXPECT_EQ(zvseCodeOf([&] { New(&t); }), zvrcTableFull);
  EXPECT_EQ(U32(Zero(&t), 32), 2u);
  t.Rollback();
}

TEST_F(AllocationTest, StoredFreeNumbersOutsideTheFileAreRefused) {
  {
    TzvTestTransaction t(fH.BM.get());
    New(&t);
    Free(&t, 1);
    t.Commit();
  }
  // Block 1 was added and freed in one commit, so it was never written: the file still holds it, and opens.
  ASSERT_EQ(fFile->Bytes.size(), 2u * 4096);
  EXPECT_EQ(zvseCodeOf([&] { fH.Open(fFile->Bytes, u"/data/same.dat"); }), 0);
  // A cached number outside the file is refused when block 0 is read, before anything allocates it.
  std::vector<uint8_t> bytes = fFile->Bytes;
  zvSetBlockField<uint32_t>(bytes.data(), 104, 900);
  EXPECT_EQ(zvseCodeOf([&] { fH.Open(bytes, u"/data/other.dat"); }), zvrcCorruptHeader);
  // A map block that is not one is refused when the cache is refilled from it.
  bytes = fFile->Bytes;
  zvSetBlockField<uint32_t>(bytes.data(), 24, 1);
  zvSetBlockField<uint32_t>(bytes.data(), 28, 0);
  TzvMemoryBlockFile* g = fH.Open(bytes, u"/data/map.dat");
  TzvTestTransaction t(fH.BM.get());
  auto header = fH.Header(g, &t, true);
  TzvReleaseMethod release;
  EXPECT_EQ(zvseCodeOf([&] { header->GetNewBlock(&t, 0, release); }), zvrcCorruptFile);
  header.reset();
  t.Rollback();
}

// ---- sections ---------------------------------------------------------------------------------------------------

TEST_F(HeaderFormatTest, SectionsAreAllocatedDownwardFromTheTop) {
  TzvMemoryBlockFile* f = fH.Create();
  TzvTestTransaction t(fH.BM.get());
  auto h = fH.Header(f, &t, true);
  EXPECT_EQ(h->RegisterHeaderSection("Stream", 8, true, false), 4083);
  EXPECT_EQ(h->RegisterHeaderSection("AutoInc", 4, true, false), 4079);
  struct Case {
    const char* name;
    uint8_t size;
    bool create, overwrite;
    TzvResult code;
  };
  const Case cases[] = {
      {"stream", 8, false, false, 0},           {"AUTOINC", 4, false, false, 0},
      {"Stream", 4, false, false, zvrcCorruptHeader}, {"Record", 20, false, false, zvrcObjectNotFound},
      {"Stream", 8, true, false, zvrcNameNotUnique},  {"STREAM", 8, true, true, 0},
      {"AutoInc", 8, true, true, zvrcCorruptHeader},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zvseCodeOf([&] { h->RegisterHeaderSection(c.name, c.size, c.create, c.overwrite); }), c.code) << c.name;
  EXPECT_EQ(h->RegisterHeaderSection("STREAM", 8, true, true), 4083);

  // Fill the header: the room left is the gap between the directory's end and the lowest section.
  uint32_t p = 258 + 9 + 10;
  uint32_t low = 4079;
  int i = 0;
  while (low - p >= 262 + 20) {
    const std::string name = "F" + std::to_string(100 + i++);
    EXPECT_EQ(h->RegisterHeaderSection(name, 255, true, false), low - 255);
    p += 4 + 3;
    low -= 255;
  }
  const uint32_t room = low - p;
  const uint32_t nameLen = std::min<uint32_t>(255, room - 14);
  const uint8_t size = static_cast<uint8_t>(room - 4 - nameLen);
  const std::string last(nameLen, 'z');
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { h->RegisterHeaderSection(last, size + 1, true, false); }, &message), zvrcInsufficientMemory);
  EXPECT_EQ(message, u"File header is full");
  EXPECT_EQ(h->RegisterHeaderSection(last, size, true, false), low - size);
  EXPECT_EQ(h->RegisterHeaderSection("Stream", 8, false, false), 4083);
  EXPECT_EQ(h->RegisterHeaderSection(last, size, false, false), low - size);
  h.reset();
  t.Commit();
  // The sections survive a reopen.
  TzvMemoryBlockFile* g = fH.Reopen(f);
  TzvTestTransaction t2(fH.BM.get());
  auto h2 = fH.Header(g, &t2, false);
  EXPECT_EQ(h2->RegisterHeaderSection("autoinc", 4, false, false), 4079);
  h2.reset();
  t2.Commit();
}

TEST_F(HeaderFormatTest, CorruptDirectoryIsReportedNotFollowed) {
  TzvMemoryBlockFile* f = fH.Create();
  {
    TzvTestTransaction t(fH.BM.get());
    auto h = fH.Header(f, &t, true);
    h->RegisterHeaderSection("Stream", 8, true, false);
    h.reset();
    t.Commit();
  }
  struct Case {
    const char* what;
    uint32_t offset;
    uint16_t value;
  };
  // Entry "Stream" lies at 258: length byte, six characters, then the offset at 265.
  const Case cases[] = {
      {"section above the top", 265, 4095},
      {"section inside the directory", 265, 260},
      {"name running past the sections", 258, 255},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = f->Bytes;
    if (c.offset == 258)
      bytes[258] = static_cast<uint8_t>(c.value);
    else
      zvSetBlockField<uint16_t>(bytes.data(), c.offset, c.value);
    // A broken next entry: the directory must not run into the sections.
    TzvMemoryBlockFile* g = fH.Open(bytes, u"/data/dir.dat");
    TzvTestTransaction t(fH.BM.get());
    auto h = fH.Header(g, &t, false);
    EXPECT_EQ(zvseCodeOf([&] { h->RegisterHeaderSection("Record", 20, false, false); }), zvrcCorruptHeader) << c.what;
    h.reset();
    t.Commit();
  }
}

// The header as last committed, asked while a transaction makes the file and registers a section: the transaction's
// new file has no committed header (nil) and its new section is not in the committed one (-1), both answered
// without raising, as the section's lookup in the transaction's own header is; each shows once committed. A
// section of another size is still reported as damage. Table creation asks this for every index of a new table:
// raised, each such answer was logged as a damaged header.
TEST_F(HeaderFormatTest, CommittedHeaderLookupsTellWhatIsNotCommittedYet) {
  auto file = std::make_unique<TzvMemoryBlockFile>(fH.BM.get(), u"/data/new.dat", TzvBlockSize::zvbs4k);
  file->fiZorvaVersion = 47500;
  std::unique_ptr<TzvBlockAccess> made;
  {
    TzvTestTransaction t(fH.BM.get());
    ASSERT_EQ(0, file->AddHeader(&t, {u"secret"}, zvcHeaderSignatureV2));
    made = std::make_unique<TzvBlockAccess>(file.get(), nullptr, u"n", 0);
    TzvBlockAccess& access = *made;
    std::unique_ptr<TzvBaseFileHeaderAccess> own(access.HeaderAccess(&t, true));
    EXPECT_EQ(zvseFindHeaderSection(*own, "Indices", 4), -1);
    EXPECT_EQ(own->RegisterHeaderSection("Indices", 4, true, false), 4087);
    EXPECT_EQ(zvseFindHeaderSection(*own, "INDICES", 4), 4087);
    own.reset();
    std::unique_ptr<TzvBaseFileHeaderAccess> committed;
    EXPECT_EQ(zvseCodeOf([&] { committed.reset(zvseCommittedHeaderAccess(&access)); }), 0);
    EXPECT_EQ(committed, nullptr) << "a file of an open transaction has no committed header";
    t.Commit();
  }
  {
    TzvBlockAccess& access = *made;
    TzvTestTransaction t(fH.BM.get());
    std::unique_ptr<TzvBaseFileHeaderAccess> own(access.HeaderAccess(&t, true));
    EXPECT_EQ(own->RegisterHeaderSection("Stream", 8, true, false), 4079);
    own.reset();
    std::unique_ptr<TzvBaseFileHeaderAccess> committed(zvseCommittedHeaderAccess(&access));
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(zvseFindHeaderSection(*committed, "Indices", 4), 4087);
    int32_t found = 0;
    EXPECT_EQ(zvseCodeOf([&] { found = zvseFindHeaderSection(*committed, "Stream", 8); }), 0);
    EXPECT_EQ(found, -1) << "a section of an open transaction is not in the committed header";
    EXPECT_EQ(zvseCodeOf([&] { zvseFindHeaderSection(*committed, "Indices", 8); }), zvrcCorruptHeader);
    committed.reset();
    t.Commit();
    committed.reset(zvseCommittedHeaderAccess(&access));
    EXPECT_EQ(zvseFindHeaderSection(*committed, "stream", 8), 4079);
  }
  made.reset();
  fH.BM->RemoveFile(file.get());
}

// ---- block checks -----------------------------------------------------------------------------------------------

TEST_F(HeaderFormatTest, BlockChecksNameTheFault) {
  TzvMemoryBlockFile* f = fH.Create();
  f->fiMaxID = 3;
  TzvBaseFileHeaderAccessFactory* factory = f->fiHeaderAccessFactory;
  const TzvString file = f->FileName();
  struct Case {
    TzvBlockNumber number;
    const char* signature;
    uint32_t owner;
    TzvString message; // empty: accepted
  };
  const Case cases[] = {
      {0, "ZV!2", 0, u""},
      {0, "ZV!1", 0, u"Block 0 has not the correct signature"},
      {5, "FBMH", 0x7FFFFFFF, u""},
      {5, "DATA", 0x7FFFFFFF,
       u"Block 5 in file \"" + file + u"\" has the BlockOwnerID of the free block map but has a signature of \"DATA\""},
      {6, "CHOF", 0x7FFFFFFE, u""},
      {6, "ZVSH", 0x7FFFFFFE,
       u"Block 6 in file \"" + file +
           u"\" has the BlockOwnerID of a child header overflow block but has a signature of \"ZVSH\""},
      {7, "ZVDH", 3, u""},
      {7, "ZVDH", 4,
       u"Expected BlockOwnerID smaller or equal to 3 but found 4 in file \"" + file +
           u"\" for block 7. The header signature is \"ZVDH\""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), c.signature, 4);
    zvSetBlockThisBlock(b.data(), c.number);
    zvSetBlockField<uint32_t>(b.data(), 4092, c.owner);
    TzvString message;
    const TzvResult code = zvseCodeOf([&] { factory->ValidateBlock(b.data(), c.number); }, &message);
    EXPECT_EQ(code, c.message.empty() ? 0 : zvrcCorruptFile) << c.number << c.signature;
    EXPECT_EQ(message, c.message);
  }
  std::vector<uint8_t> b(4096, 0);
  zvSetBlockThisBlock(b.data(), 9);
  zvSetBlockField<uint32_t>(b.data(), 4092, 2);
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { factory->VerifyID(b.data(), 9, 1); }, &message), zvrcCorruptFile);
  EXPECT_EQ(message, u"Expected BlockOwnerID 1 but found 2 in file \"" + file + u"\" for block 9");
  EXPECT_EQ(zvseCodeOf([&] { factory->VerifyID(b.data(), 9, 2); }), 0);
  EXPECT_EQ(zvseCodeOf([&] { factory->VerifyID(b.data(), 9, 0); }), 0);
  EXPECT_EQ(factory->GetID(b.data()), 2);

  // Every fetch passes VerifyID: the own number and the owner are both checked, whichever fails; a block that
  // carries 0 as its number passes only a fetch without owner.
  struct IdCase {
    TzvBlockNumber own;
    uint32_t owner;
    TzvBlockNumber asked;
    int32_t id;
    TzvResult code;
  };
  const IdCase idCases[] = {
      {9, 2, 9, 2, 0}, {9, 2, 9, 0, 0},  {9, 2, 8, 2, zvrcCorruptFile}, {9, 2, 8, 0, zvrcCorruptFile},
      {0, 2, 9, 0, 0}, {0, 2, 9, 2, zvrcCorruptFile}, {9, 0, 9, 2, zvrcCorruptFile}, {9, 3, 9, 2, zvrcCorruptFile},
  };
  for (const IdCase& c : idCases) {
    std::vector<uint8_t> image(4096, 0);
    zvSetBlockThisBlock(image.data(), c.own);
    zvSetBlockField<uint32_t>(image.data(), 4092, c.owner);
    EXPECT_EQ(zvseCodeOf([&] { factory->VerifyID(image.data(), c.asked, c.id); }), c.code)
        << c.own << " " << c.owner << " " << c.asked << " " << c.id;
  }
}

// ---- "ZV!1" -----------------------------------------------------------------------------------------------------

std::vector<uint8_t> V1File(uint32_t aUsed) {
  std::vector<uint8_t> bytes(4096 * aUsed, 0);
  std::memcpy(bytes.data(), "ZV!1", 4);
  zvSetBlockField<uint32_t>(bytes.data(), 20, 4096);
  zvSetBlockField<int32_t>(bytes.data(), 24, -1);
  zvSetBlockField<uint32_t>(bytes.data(), 32, aUsed);
  zvSetBlockField<uint32_t>(bytes.data(), 36, 47000);
  for (uint32_t n = 1; n < aUsed; ++n) {
    std::memcpy(bytes.data() + 4096 * n, "DATA", 4);
    zvSetBlockThisBlock(bytes.data() + 4096 * n, n);
  }
  return bytes;
}

TEST_F(HeaderFormatTest, V1FilesAreOpenedButNeverCreated) {
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { fH.Create(zvcHeaderSignatureV1); }, &message), zvrcCapabilityNotSupported);
  EXPECT_EQ(message, u"Can't create new files with v1 header");

  TzvMemoryBlockFile* f = fH.Open(V1File(3), u"/data/old.dat");
  EXPECT_EQ(f->fiBlockSizeBytes, 4096u);
  EXPECT_EQ(f->fiUsedBlocks, 3u);
  EXPECT_EQ(f->fiZorvaVersion, 47000);
  TzvTestTransaction t(fH.BM.get());
  auto h = fH.Header(f, &t, true);
  const std::pair<const char*, uint16_t> names[] = {{"encryption", 256}, {"STREAM", 512}, {"AutoInc", 768},
                                                    {"record", 1024},    {"Blob", 1280},    {"indices", 1536}};
  for (const auto& [name, offset] : names)
    EXPECT_EQ(h->RegisterHeaderSection(name, 4, true, false), offset) << name;
  EXPECT_EQ(zvseCodeOf([&] { h->RegisterHeaderSection("SubHeaders", 253, false, false); }, &message),
            zvrcCapabilityNotSupported);
  EXPECT_EQ(message, u"Custom HeaderSections are not supported in a v1 header");

  // A freed block goes on the "DEAD" chain and is reused before the file grows.
  TzvReleaseMethod release;
  PzvBlock b = fH.BM->GetBlock(f, &t, 2, true, release);
  h->DeleteBlock(&t, b);
  release(b);
  std::vector<uint8_t> z = fH.Block(f, &t, 0);
  EXPECT_EQ(U32(z, 24), 2u);
  EXPECT_EQ(U32(z, 28), 1u);
  EXPECT_EQ(zvBlockSignature(fH.Block(f, &t, 2).data()), zvcDeadSignature);
  b = h->GetNewBlock(&t, 0, release);
  EXPECT_EQ(zvBlockThisBlock(b), 2u);
  release(b);
  b = h->GetNewBlock(&t, 0, release);
  EXPECT_EQ(zvBlockThisBlock(b), 3u);
  release(b);
  z = fH.Block(f, &t, 0);
  EXPECT_EQ(U32(z, 24), 0xFFFFFFFFu);
  EXPECT_EQ(U32(z, 28), 0u);
  EXPECT_EQ(U32(z, 32), 4u);
  h.reset();
  t.Rollback();
}

TEST_F(HeaderFormatTest, V1ChainPointingOutsideTheFileIsCorrupt) {
  // Counts and head that cannot describe a chain inside the file are refused when block 0 is read.
  const struct {
    const char* what;
    uint32_t head, count, used;
  } refused[] = {
      {"head beyond the used blocks", 77, 1, 3},
      {"head 0", 0, 1, 3},
      {"as many links as blocks", 1, 3, 3},
      {"used blocks beyond the file", 0xFFFFFFFFu, 0, 4},
  };
  for (const auto& c : refused) {
    std::vector<uint8_t> bytes = V1File(3);
    zvSetBlockField<uint32_t>(bytes.data(), 24, c.head);
    zvSetBlockField<uint32_t>(bytes.data(), 28, c.count);
    zvSetBlockField<uint32_t>(bytes.data(), 32, c.used);
    EXPECT_EQ(zvseCodeOf([&] { fH.Open(bytes, u"/data/old.dat"); }), zvrcCorruptHeader) << c.what;
  }
  // A head inside the file that is no freed block is refused when the chain is taken.
  std::vector<uint8_t> bytes = V1File(3);
  zvSetBlockField<uint32_t>(bytes.data(), 24, 1);
  zvSetBlockField<uint32_t>(bytes.data(), 28, 1);
  TzvMemoryBlockFile* f = fH.Open(bytes, u"/data/old.dat");
  TzvTestTransaction t(fH.BM.get());
  auto h = fH.Header(f, &t, true);
  TzvReleaseMethod release;
  EXPECT_EQ(zvseCodeOf([&] { h->GetNewBlock(&t, 0, release); }), zvrcCorruptHeader);
  h.reset();
  t.Rollback();
}

} // namespace
