// The simple stream engine: stream blocks, chains, rewrites, named streams and the stream map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvseStreamEngineSimple.h"
#include "zvseTableFileHarness.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"

namespace {

// Each test gets a new file holding one engine. SetUp calls CreateEngine twice on the same access:
// first with a transaction, whose changes are committed, then without one, and the second engine
// is the one the tests use. The tests write through the engine and then check raw block bytes
// through fH, so the offsets in them pin down the on-disk layout.
class StreamEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    TzvTestTransaction t(fH.BM.get());
    std::unique_ptr<TzvBaseStreamEngine> created(TzvBaseStreamEngine::CreateEngine(
        static_cast<TzvBaseStreamDescriptor*>(nullptr), fAccess.get(), &t));
    t.Commit();
    fEngine.reset(static_cast<TzvSimpleStreamEngine*>(
        TzvBaseStreamEngine::CreateEngine(static_cast<TzvBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr)));
  }
  // The bytes step by 7 modulo 256, so seed 3 gives 3, 10, 17 and the pattern repeats only after
  // 256 bytes. A block's 4060 data bytes are not a multiple of 256, so neighbouring blocks of a
  // stream start with different bytes and a swapped or repeated block shows up in the comparison.
  static void Fill(TzvMemoryStream& aStream, uint32_t aSize, uint8_t aSeed) {
    aStream.SetSize(0);
    for (uint32_t i = 0; i < aSize; ++i) {
      const uint8_t b = static_cast<uint8_t>(aSeed + i * 7);
      aStream.WriteBuffer(&b, 1);
    }
  }
  static std::vector<uint8_t> Bytes(TzvMemoryStream& aStream) {
    const auto* p = static_cast<const uint8_t*>(aStream.Memory());
    return std::vector<uint8_t>(p, p + aStream.Size());
  }
  // Used and Cached read two counters from the file header in block 0. They go through the
  // caller's transaction, so a test can compare values before and after a write that is not yet
  // committed.
  uint32_t Used(TzvBaseTransaction* aTrans) { return U32(fH.Block(fFile, aTrans, 0), 32); }
  uint32_t Cached(TzvBaseTransaction* aTrans) { return U32(fH.Block(fFile, aTrans, 0), 28); }

  // Members are destroyed in reverse order, so the engine goes before the access it was given, and
  // both go before the harness.
  TzvTableFileHarness fH;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvSimpleStreamEngine> fEngine;
};

TEST_F(StreamEngineTest, StreamBlocksAndTheirChain) {
  // Each block has 32 header bytes before its data, which leaves 4060 bytes for the stream.
  const uint32_t room = 4092 - 32;
  TzvTestTransaction t(fH.BM.get());
  struct Case {
    uint32_t size, blocks;
  };
  // The sizes sit on the block boundaries: an empty stream still takes one block, 4060 bytes fill
  // one exactly, 4061 spill into a second, and 12185 need three full blocks and a fourth for the
  // last 5 bytes.
  for (const Case& c : {Case{0, 1}, Case{room, 1}, Case{room + 1, 2}, Case{3 * room + 5, 4}}) {
    TzvMemoryStream in, out;
    Fill(in, c.size, static_cast<uint8_t>(c.size));
    const uint32_t before = Used(&t);
    uint32_t nr = 0;
    // With true the engine allocates a new stream and returns its first block number in nr; with
    // false, as further down, it rewrites the stream nr already names.
    fEngine->WriteStream(&t, nr, &in, true, zvMakeSignature("ABCD"));
    EXPECT_EQ(Used(&t) - before, c.blocks) << c.size;
    Fill(out, 9, 1); // reading empties the target first
    fEngine->ReadStream(&t, nr, &out);
    EXPECT_EQ(Bytes(out), Bytes(in)) << c.size;
    EXPECT_EQ(out.Position(), 0);
    const std::vector<uint8_t> first = fH.Block(fFile, &t, nr);
    EXPECT_EQ(zvBlockSignature(first.data()), zvMakeSignature("ZVSH"));
    // Offset 16 links to the next block, and 0xFFFFFFFF ends the chain. The next block is nr + 1
    // here because this loop frees nothing, so a stream's blocks are taken one after another.
    EXPECT_EQ(U32(first, 16), c.blocks == 1 ? 0xFFFFFFFFu : nr + 1);
    EXPECT_EQ(zvBlockSignature(first.data() + 20), zvMakeSignature("ABCD"));
    EXPECT_EQ(U32(first, 24), c.size);
    EXPECT_EQ(U32(first, 28), nr);
    EXPECT_EQ(zvBlockLSN(first.data()), 0);
    if (c.blocks > 1) {
      // Only the first block stores the stream's length; later blocks hold 0 there. Every block
      // repeats the first block's number at offset 28.
      const std::vector<uint8_t> second = fH.Block(fFile, &t, nr + 1);
      EXPECT_EQ(U32(second, 24), 0u);
      EXPECT_EQ(U32(second, 28), nr);
    }
  }
  // A shorter rewrite keeps the number and frees the rest of the chain.
  TzvMemoryStream in, out;
  // This fills exactly three blocks. The 10-byte rewrite needs one, so the other two must appear
  // in the cached count.
  Fill(in, 3 * room, 9);
  uint32_t nr = 0;
  fEngine->WriteStream(&t, nr, &in, true, zvMakeSignature("USER"));
  const uint32_t cachedBefore = Cached(&t);
  Fill(in, 10, 3);
  uint32_t again = nr;
  fEngine->WriteStream(&t, again, &in, false, zvMakeSignature("USER"));
  EXPECT_EQ(again, nr);
  EXPECT_EQ(Cached(&t), cachedBefore + 2);
  fEngine->ReadStream(&t, nr, &out);
  EXPECT_EQ(Bytes(out), Bytes(in));
  t.Commit();
}

TEST_F(StreamEngineTest, BadStreamNumbersRaise) {
  TzvTestTransaction t(fH.BM.get());
  TzvMemoryStream in, out;
  Fill(in, 10, 1);
  uint32_t nr = 0;
  fEngine->WriteStream(&t, nr, &in, true, zvMakeSignature("USER"));
  {
    // Adds a block with a foreign signature straight after the stream, as block nr + 1. The scope
    // gives up the header access before the reads below.
    std::unique_ptr<TzvBaseFileHeaderAccess> h(fAccess->HeaderAccess(&t, true));
    TzvReleaseMethod release;
    PzvBlock b = h->GetNewBlock(&t, 0, release);
    std::memcpy(b, "XXXX", 4);
    release(b);
  }
  const TzvString file = fFile->fiName;
  struct Case {
    uint32_t nr;
    TzvResult code;
    TzvString message;
  };
  const Case cases[] = {
      {50, zvrcInvalidBlockNumber,
       u"Block number is either < 0, or >= number of blocks in file [" + file + u", block 50]"},
      {nr + 1, zvrcNotStreamBlock,
       u"Block just read from file is not a valid stream block [" + file + u", block " + zvIntToDecStr(nr + 1) + u"]"},
  };
  for (const Case& c : cases) {
    try {
      fEngine->ReadStream(&t, c.nr, &out);
      // Reached only if the read returns normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.nr;
    } catch (const EzvseStreamEngineExcpetion& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.ErrorString(), c.message);
    }
  }
  t.Rollback();
}

TEST_F(StreamEngineTest, NamedStreamsAndTheMap) {
  TzvTestTransaction t(fH.BM.get());
  TzvMemoryStream in, out;
  Fill(in, 20, 1);
  EXPECT_EQ(fEngine->WriteNamedStream(&t, u"zeta", &in), 0);
  EXPECT_EQ(fEngine->WriteNamedStream(&t, u"Alpha", &in), 0);
  Fill(in, 30, 2);
  EXPECT_EQ(fEngine->WriteNamedStream(&t, u"dict", &in), 0);
  const std::vector<uint8_t> header = fH.Block(fFile, &t, 0);
  // The section is two block numbers: the dictionary stream at 0 and the map stream at 4. This is
  // a copy, so later changes to the header do not show in it.
  const std::vector<uint8_t> section(header.begin() + fEngine->HeaderSection(),
                                     header.begin() + fEngine->HeaderSection() + 8);
  // The map: sorted ignoring case, each entry a length byte, the name and the stream number.
  const uint32_t mapNr = zvBlockField<uint32_t>(section.data(), 4);
  // Stops the test here, since 0 means there is no map and block 0 is the file header.
  ASSERT_NE(mapNr, 0u);
  const std::vector<uint8_t> map = fH.Block(fFile, &t, mapNr);
  EXPECT_EQ(zvBlockSignature(map.data() + 20), zvMakeSignature("SMAP"));
  // A 4-byte count, then 10 bytes for "Alpha" (1 + 5 + 4) and 9 for "zeta" (1 + 4 + 4), 23 in all.
  // With data starting at 32, the first entry begins at 36 and the second at 46, which puts zeta's
  // stream number at 51.
  EXPECT_EQ(U32(map, 24), 4u + 1 + 5 + 4 + 1 + 4 + 4);
  EXPECT_EQ(U32(map, 32), 2u);
  EXPECT_EQ(map[36], 5);
  EXPECT_EQ(std::string(map.begin() + 37, map.begin() + 42), "Alpha");
  EXPECT_EQ(map[46], 4);
  EXPECT_EQ(std::string(map.begin() + 47, map.begin() + 51), "zeta");
  const uint32_t zetaNr = U32(map, 51);
  EXPECT_EQ(zvBlockSignature(fH.Block(fFile, &t, zetaNr).data() + 20), zvMakeSignature("USER"));
  // "DICT" in any case is the dictionary, kept in the section and never in the map.
  EXPECT_EQ(fEngine->ReadNamedStream(&t, u"DiCt", &out), 0);
  EXPECT_EQ(out.Size(), 30);
  EXPECT_EQ(zvBlockSignature(fH.Block(fFile, &t, zvBlockField<uint32_t>(section.data(), 0)).data() + 20),
            zvMakeSignature("DICT"));
  TzvStringList list;
  fEngine->GetNamedStreamList(&t, list);
  // The two map entries come first in map order, then the dictionary, listed as "DICT" although it
  // was written as "dict". GetNamedStreamCount below leaves the dictionary out and gives 2.
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Strings(0), u"Alpha");
  EXPECT_EQ(list.Strings(1), u"zeta");
  EXPECT_EQ(list.Strings(2), u"DICT");
  uint32_t count = 0;
  fEngine->GetNamedStreamCount(&t, count);
  EXPECT_EQ(count, 2u);

  // A name differing only in case replaces the stream and keeps its number.
  Fill(in, 5000, 3);
  // 5000 bytes need two blocks where the old 20 needed one, so the chain has to grow behind the
  // same first block for the map entry to stay valid.
  EXPECT_EQ(fEngine->WriteNamedStream(&t, u"ZETA", &in), 0);
  EXPECT_EQ(fEngine->ReadNamedStream(&t, u"zeta", &out), 0);
  EXPECT_EQ(Bytes(out), Bytes(in));
  fEngine->GetNamedStreamCount(&t, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(U32(fH.Block(fFile, &t, mapNr), 51), zetaNr);

  // Missing names return 8712 without raising; deleting the last user stream frees the map.
  EXPECT_EQ(fEngine->ReadNamedStream(&t, u"nope", &out), zvrcObjectNotFound);
  EXPECT_EQ(fEngine->DeleteNamedStream(&t, u"nope"), zvrcObjectNotFound);
  EXPECT_EQ(fEngine->DeleteNamedStream(&t, u"alpha"), 0);
  EXPECT_EQ(fEngine->DeleteNamedStream(&t, u"Zeta"), 0);
  // Read again because the earlier header copy still holds the old map number.
  const std::vector<uint8_t> zero = fH.Block(fFile, &t, 0);
  EXPECT_EQ(zvBlockField<uint32_t>(zero.data(), fEngine->HeaderSection() + 4), 0u);
  // The list still holds three strings from the earlier call, so a count of 1 also shows that the
  // call empties it first.
  fEngine->GetNamedStreamList(&t, list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), u"DICT");
  // A name outside the code page is refused rather than stored altered.
  EXPECT_EQ(zvseCodeOf([&] { fEngine->WriteNamedStream(&t, u"\u4e00", &in); }), zvrcInvalidParameter);
  t.Commit();
}

TEST_F(StreamEngineTest, AChainLinkingBackIntoItselfIsRefused) {
  // A stream of four blocks (first .. first + 3) whose link from one block is damaged to point back into the chain:
  // reading, freeing and rewriting the stream refuse it at the link instead of following it round.
  const uint32_t room = 4092 - 32;
  // For example, 2 to 0 gives the walk 0, 1, 2, 0. Each case builds its own stream and rolls it
  // back, so no damage carries over to the next.
  const struct {
    const char* what;
    uint32_t from, to; // block offsets in the stream
  } cases[] = {
      {"the first block linked to itself", 0, 0},
      {"a middle block linked to itself", 1, 1},
      {"the third block linked back to the first", 2, 0},
      {"the last block linked back to the second", 3, 1},
  };
  for (const auto& c : cases) {
    TzvTestTransaction t(fH.BM.get());
    TzvMemoryStream in, out;
    Fill(in, 3 * room + 10, 3);
    uint32_t nr = 0;
    fEngine->WriteStream(&t, nr, &in, true, zvMakeSignature("USER"));
    {
      TzvReleaseMethod release;
      PzvBlock b = fH.BM->GetBlock(fFile, &t, nr + c.from, true, release);
      // Overwrites the next-block link at offset 16 and leaves the signatures intact, so the link
      // is the only thing wrong with the block.
      zvSetBlockField<uint32_t>(b, 16, nr + c.to);
      release(b);
    }
    if (c.from == 3) {
      // The stored length decides how far a read follows the chain: make it one block longer.
      TzvReleaseMethod release;
      PzvBlock b = fH.BM->GetBlock(fFile, &t, nr, true, release);
      // The real length of 12190 ends in the fourth block, so a read would stop before using that
      // block's link. At 16250 it needs a fifth block and must follow it.
      zvSetBlockField<int32_t>(b, 24, int32_t(4 * room + 10));
      release(b);
    }
    TzvString message;
    EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadStream(&t, nr, &out); }, &message), zvrcNotStreamBlock) << c.what;
    // A block with a wrong signature raises the same code, so the text is what shows that the loop
    // itself was detected.
    EXPECT_NE(message.find(u"links back into itself"), TzvString::npos) << c.what;
    EXPECT_EQ(zvseCodeOf([&] { fEngine->WriteStream(&t, nr, &in, false, zvMakeSignature("USER")); }),
              zvrcNotStreamBlock)
        << c.what;
    EXPECT_EQ(zvseCodeOf([&] { fEngine->DeleteStream(&t, nr); }), zvrcNotStreamBlock) << c.what;
    t.Rollback();
  }
}

TEST_F(StreamEngineTest, AMapWhoseCountTheBytesCannotHoldIsCorrupt) {
  TzvTestTransaction t(fH.BM.get());
  TzvMemoryStream in, out;
  Fill(in, 4, 1);
  fEngine->WriteNamedStream(&t, u"one", &in);
  const uint32_t mapNr =
      zvBlockField<uint32_t>(fH.Block(fFile, &t, 0).data(), fEngine->HeaderSection() + 4);
  TzvMemoryStream bad;
  // An entry takes at least 5 bytes, a length byte and a 4-byte number, yet this map holds nothing
  // after its count.
  const int32_t count = 100000000;
  bad.WriteBuffer(&count, 4);
  uint32_t nr = mapNr;
  // Rewriting under the existing number keeps the header section pointing at this stream, so the
  // lookup below parses the bad map. It must report corruption, not a missing name.
  fEngine->WriteStream(&t, nr, &bad, false, zvMakeSignature("SMAP"));
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadNamedStream(&t, u"one", &out); }), zvrcCorruptHeader);
  t.Rollback();
}

TEST_F(StreamEngineTest, TheServerDictionaryRoundTripsThroughItsStream) {
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtByteArray, 40, 0, false);
  TzvMemoryStream in, out;
  dict.WriteToStream(in, zvcZorvaneVersion);
  {
    TzvTestTransaction t(fH.BM.get());
    EXPECT_EQ(fEngine->WriteNamedStream(&t, u"DICT", &in), 0);
    t.Commit();
  }
  fFile = fH.Reopen(fFile);
  // The fixture's access and engine were made for the file pointer from before the reopen, so the
  // test builds its own pair on the new one.
  TzvBlockAccess access(fFile, nullptr, u"t", 0);
  std::unique_ptr<TzvBaseStreamEngine> engine(
      TzvBaseStreamEngine::CreateEngine(static_cast<TzvBaseStreamDescriptor*>(nullptr), &access, nullptr));
  // The dictionary was committed before the reopen, so it can be read without a transaction.
  EXPECT_EQ(engine->ReadNamedStream(nullptr, u"dict", &out), 0);
  // Must stop the test on a mismatch, because memcmp below reads in.Size() bytes from both
  // buffers.
  ASSERT_EQ(out.Size(), in.Size());
  EXPECT_EQ(std::memcmp(out.Memory(), in.Memory(), size_t(in.Size())), 0);
  // The bytes read back make the same dictionary (the engines it names are checked by the table layer).
  TzvDataDictionary back;
  back.ReadFromStream(out, u"T");
  EXPECT_TRUE(back.FieldsDescriptor()->IsEqual(dict.FieldsDescriptor()));
  EXPECT_EQ(back.FieldsDescriptor()->RecordLength(), dict.FieldsDescriptor()->RecordLength());
}

} // namespace
