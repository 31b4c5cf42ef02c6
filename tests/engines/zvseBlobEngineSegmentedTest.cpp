// The segmented BLOB engine over a real table file: root forms and their bytes, the tree against a byte-vector model
// (writes, appends and truncates up to several MB, every offset read back, the tree checked after each step), pulling
// a truncated tree back into the root, freeing and deleting, file and link roots by table version, descriptor checks,
// masked numbers, and damaged trees and link cycles refused with 11896.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseBlobEngineSegmented.h"
#include "zvseHeapEngineCached.h"
#include "zvseTableFileHarness.h"
#include "zvseTestHelpers.h"
#include "zvsrRequestDeadline.h"

namespace {

constexpr int32_t kSbID = 11;

class SegmentedBlobTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
    fDescriptor.SetID(kSbID);
    fDescriptor.AddHeapDescriptor()->AddBlockHeapDescriptor();
    // File BLOBs are accepted only with a configured folder (the files themselves are not opened here).
    zvFileBlobFolder = u"/nonexistent-blob-files";
  }
  void TearDown() override {
    zvFileBlobFolder.clear();
    fEngine.reset();
    *zvGetFailedFlag() = false;
  }
  // A new file of aVersion and the engine that created its header section.
  void Open(int32_t aVersion = 47500, TzvBlockSize aSize = TzvBlockSize::zvbs4k) {
    fEngine.reset();
    fFile = fH.Create(zvcHeaderSignatureV2, aSize);
    fFile->fiZorvaVersion = aVersion;
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    TzvTestTransaction t(fH.BM.get());
    fEngine.reset(static_cast<TzvSegmentedBlobEngine*>(TzvBaseBlobEngine::CreateEngine(&fDescriptor, Files(), &t)));
    t.Commit();
  }
  TzvBlockAccessList Files() { return {fAccess.get()}; }
  TzvSegmentedBlobEngine* E() { return fEngine.get(); }

  // aExpected (when known) sizes the stream before the read: a stream grown by the engine's segment-sized writes
  // commits page by page and moves its bytes to larger reservations as it goes, which made the reads of the model
  // test most of its time under the sanitizers. The engine's reads are the same either way.
  std::vector<uint8_t> ReadAll(TzvBaseTransaction* aTrans, TzvBlobNr aNr, uint32_t aOffset = 0,
                               uint32_t aLen = 0xFFFFFFFFu, TzvResult* aResult = nullptr, size_t aExpected = 0) {
    TzvMemoryStream stream;
    if (aExpected > 0) stream.SetCapacity(static_cast<int64_t>(aExpected));
    const TzvResult rc = E()->Read(aTrans, aNr, aOffset, aLen, nullptr, &stream);
    if (aResult != nullptr) *aResult = rc;
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(p, p + stream.Size());
  }
  uint32_t Length(TzvBaseTransaction* aTrans, TzvBlobNr aNr) {
    uint32_t length = 0;
    EXPECT_EQ(E()->GetBlobLength(aTrans, aNr, nullptr, length), 0);
    return length;
  }
  // The root segment's bytes.
  std::vector<uint8_t> Segment(TzvBaseTransaction* aTrans, TzvHeapRef aRef) {
    TzvBlockGuard held;
    uint16_t size = 0;
    const uint8_t* p = E()->HeapEngine()->GetSegment(aTrans, aRef, false, size, held.Block, held.Method);
    return std::vector<uint8_t>(p, p + size);
  }
  // Changes a segment's bytes in place (a damaged file).
  void Patch(TzvBaseTransaction* aTrans, TzvHeapRef aRef, const std::function<void(uint8_t*, uint16_t)>& aChange) {
    TzvBlockGuard held;
    uint16_t size = 0;
    uint8_t* p = E()->HeapEngine()->GetSegment(aTrans, aRef, true, size, held.Block, held.Method);
    aChange(p, size);
  }
  bool SegmentExists(TzvBaseTransaction* aTrans, TzvHeapRef aRef) {
    return zvseCodeOf([&] { Segment(aTrans, aRef); }) == 0;
  }
  static std::vector<uint8_t> Bytes(size_t aSize, uint32_t aSeed) {
    std::vector<uint8_t> v(aSize);
    std::mt19937 rng(aSeed);
    for (auto& b : v)
      b = static_cast<uint8_t>(rng());
    return v;
  }
  TzvString Text(TzvBlobNr aNr, uint32_t aValue, uint32_t aLength, bool aTruncate) {
    return zvFormat(aTruncate ? u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]"
                              : u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
                    {E()->BlobFile()->fiName(), int64_t(aNr), int64_t(aValue), int64_t(aLength)});
  }

  TzvTableFileHarness fH;
  TzvHeapBlobDescriptor fDescriptor{nullptr};
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvSegmentedBlobEngine, FreeObject> fEngine;
};

TEST_F(SegmentedBlobTest, RootsTakeInlineDataAndEmptyFormsInPlace) {
  Open();
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr nr = 0;
  E()->AddBlob(&t, nr);
  const TzvHeapRef ref = static_cast<TzvHeapRef>(nr);
  EXPECT_EQ(Length(&t, nr), 0u);
  EXPECT_EQ(Segment(&t, ref), std::vector<uint8_t>(13, 0));
  const std::vector<uint8_t> data = Bytes(40, 1);
  E()->Write(&t, nr, 0, 5, data.data());
  std::vector<uint8_t> root = Segment(&t, ref);
  ASSERT_EQ(root.size(), 13u);
  EXPECT_EQ(root[0], 3);
  EXPECT_EQ(root[12], 5);
  E()->Write(&t, nr, 5, 7, data.data() + 5);
  root = Segment(&t, ref);
  ASSERT_EQ(root.size(), 13u);
  EXPECT_EQ(root[0], 4);
  EXPECT_EQ(std::vector<uint8_t>(root.begin() + 1, root.end()), std::vector<uint8_t>(data.begin(), data.begin() + 12));
  // At the length appends; one past it is refused with the length named.
  E()->Write(&t, nr, 12, 3, data.data() + 12);
  EXPECT_EQ(ReadAll(&t, nr), std::vector<uint8_t>(data.begin(), data.begin() + 15));
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, nr, 16, 1, data.data()); }, &message), zvrcInvalidBlobOffset);
  EXPECT_EQ(message, Text(nr, 16, 15, false));
  EXPECT_EQ(zvseCodeOf([&] { E()->Truncate(&t, nr, 16); }, &message), zvrcInvalidBlobLength);
  EXPECT_EQ(message, Text(nr, 16, 15, true));
  E()->Truncate(&t, nr, 12);
  EXPECT_EQ(Segment(&t, ref).size(), 13u);
  E()->Truncate(&t, nr, 11);
  root = Segment(&t, ref);
  EXPECT_EQ(root[0], 3);
  EXPECT_EQ(root[12], 11);
  EXPECT_EQ(ReadAll(&t, nr), std::vector<uint8_t>(data.begin(), data.begin() + 11));
  EXPECT_EQ(ReadAll(&t, nr, 4, 3), std::vector<uint8_t>(data.begin() + 4, data.begin() + 7));
  EXPECT_TRUE(ReadAll(&t, nr, 11, 3).empty());
  E()->Truncate(&t, nr, 0);
  EXPECT_EQ(Segment(&t, ref)[0], 0);
  EXPECT_EQ(Length(&t, nr), 0u);
  // A write whose end would pass 4 GB - 1 changes nothing.
  E()->Write(&t, nr, 0, 3, data.data());
  EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, nr, 3, 0xFFFFFFFFu - 2, data.data()); }), zvrcInvalidParameter);
  EXPECT_EQ(ReadAll(&t, nr), std::vector<uint8_t>(data.begin(), data.begin() + 3));
  t.Commit();
}

// Writes, appends and truncates on several BLOBs at once, against byte vectors: after every step each BLOB reads back
// whole and at random offsets, its number is unchanged and its tree holds (ends increasing, last end the length).
TEST_F(SegmentedBlobTest, TreesFollowAByteModelThroughWritesAppendsAndTruncates) {
  for (const uint32_t seed : {7u, 1234u}) {
    Open(47500, seed == 7u ? TzvBlockSize::zvbs4k : TzvBlockSize::zvbs8k);
    std::mt19937 rng(seed);
    std::vector<TzvBlobNr> numbers(3);
    std::vector<std::vector<uint8_t>> models(3);
    {
      TzvTestTransaction t(fH.BM.get());
      for (auto& nr : numbers)
        E()->AddBlob(&t, nr);
      t.Commit();
    }
    uint32_t deepest = 0;
    for (int step = 0; step < 90; ++step) {
      TzvTestTransaction t(fH.BM.get());
      const size_t which = rng() % numbers.size();
      std::vector<uint8_t>& model = models[which];
      const TzvBlobNr nr = numbers[which];
      const uint32_t op = rng() % 10;
      if (op < 5) {
        // Append, sometimes a large piece.
        const uint32_t size = (rng() % 3 == 0) ? 300000 + rng() % 700000 : 1 + rng() % 9000;
        const std::vector<uint8_t> data = Bytes(size, rng());
        E()->Write(&t, nr, uint32_t(model.size()), size, data.data());
        model.insert(model.end(), data.begin(), data.end());
      } else if (op < 8) {
        // Overwrite inside, possibly running past the end.
        const uint32_t offset = model.empty() ? 0 : rng() % (model.size() + 1);
        const uint32_t size = 1 + rng() % 20000;
        const std::vector<uint8_t> data = Bytes(size, rng());
        E()->Write(&t, nr, offset, size, data.data());
        if (model.size() < offset + size) model.resize(offset + size);
        std::memcpy(model.data() + offset, data.data(), size);
      } else if (!model.empty()) {
        // Mostly trimming the end; now and then down into the first segment.
        const uint32_t length = op == 9 && rng() % 4 == 0 ? rng() % std::min<size_t>(model.size(), 3000)
                                                          : uint32_t(model.size() - rng() % (model.size() / 4 + 1));
        E()->Truncate(&t, nr, length);
        model.resize(length);
      }
      if (step % 3 == 0) {
        t.Commit();
        continue;
      }
      for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(Length(&t, numbers[i]), models[i].size()) << "seed " << seed << " step " << step;
        ASSERT_EQ(ReadAll(&t, numbers[i], 0, 0xFFFFFFFFu, nullptr, models[i].size()), models[i])
            << "seed " << seed << " step " << step;
        deepest = std::max(deepest, E()->CheckTree(&t, numbers[i]));
        for (int k = 0; k < 8 && !models[i].empty(); ++k) {
          const uint32_t offset = rng() % models[i].size();
          const uint32_t len = 1 + rng() % 70000;
          const uint32_t end = std::min<uint32_t>(offset + len, uint32_t(models[i].size()));
          ASSERT_EQ(ReadAll(&t, numbers[i], offset, len, nullptr, end - offset),
                    std::vector<uint8_t>(models[i].begin() + offset, models[i].begin() + end));
        }
      }
      t.Commit();
    }
    // Every offset of the largest BLOB, one byte at a time near segment ends and in steps elsewhere.
    TzvTestTransaction t(fH.BM.get());
    size_t largest = 0;
    for (size_t i = 1; i < models.size(); ++i)
      if (models[i].size() > models[largest].size()) largest = i;
    for (uint32_t offset = 0; offset < models[largest].size(); offset += 1 + offset % 997)
      ASSERT_EQ(ReadAll(&t, numbers[largest], offset, 1)[0], models[largest][offset]);
    EXPECT_GE(deepest, 2u) << "the model should have grown a tree of two index levels";
    t.Commit();
  }
}

TEST_F(SegmentedBlobTest, TruncatingIntoTheFirstSegmentPullsTheDataIntoTheRoot) {
  Open();
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr nr = 0;
  E()->AddBlob(&t, nr);
  const std::vector<uint8_t> data = Bytes(300000, 5);
  E()->Write(&t, nr, 0, uint32_t(data.size()), data.data());
  std::vector<TzvHeapRef> segments;
  E()->CheckTree(&t, nr, &segments);
  ASSERT_GT(segments.size(), 3u);
  EXPECT_EQ(Segment(&t, static_cast<TzvHeapRef>(nr))[0], 5);
  for (const uint32_t length : {1000u, 7u}) {
    E()->Truncate(&t, nr, length);
    const std::vector<uint8_t> root = Segment(&t, static_cast<TzvHeapRef>(nr));
    EXPECT_EQ(root[0], length > 11 ? 4 : 3);
    EXPECT_EQ(root.size(), length > 11 ? length + 1 : 13u);
    EXPECT_EQ(ReadAll(&t, nr), std::vector<uint8_t>(data.begin(), data.begin() + length));
  }
  for (size_t i = 1; i < segments.size(); ++i)
    EXPECT_FALSE(SegmentExists(&t, segments[i])) << i;
  t.Commit();
}

TEST_F(SegmentedBlobTest, DeleteFreesEverySegmentAndFreeTakesOnlyUnwrittenBlobs) {
  Open();
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr tree = 0, small = 0, fresh = 0;
  E()->AddBlob(&t, tree);
  E()->AddBlob(&t, small);
  E()->AddBlob(&t, fresh);
  const std::vector<uint8_t> data = Bytes(1500000, 9);
  E()->Write(&t, tree, 0, uint32_t(data.size()), data.data());
  E()->Write(&t, small, 0, 20, data.data());
  std::vector<TzvHeapRef> segments;
  EXPECT_GE(E()->CheckTree(&t, tree, &segments), 1u);
  EXPECT_FALSE(E()->FreeBlob(&t, tree));
  EXPECT_FALSE(E()->FreeBlob(&t, small));
  EXPECT_EQ(ReadAll(&t, small), std::vector<uint8_t>(data.begin(), data.begin() + 20));
  EXPECT_TRUE(E()->FreeBlob(&t, fresh));
  EXPECT_FALSE(SegmentExists(&t, static_cast<TzvHeapRef>(fresh)));
  E()->DeleteBlob(&t, tree);
  for (const TzvHeapRef ref : segments)
    EXPECT_FALSE(SegmentExists(&t, ref));
  EXPECT_EQ(ReadAll(&t, small), std::vector<uint8_t>(data.begin(), data.begin() + 20));
  t.Commit();
}

TEST_F(SegmentedBlobTest, FileAndLinkRootsByTableVersion) {
  struct Case {
    int32_t version;
    uint8_t fileKind, linkKind;
    size_t fileRoot; // root bytes of the name "a.txt"
  };
  for (const Case& c : {Case{29999, 1, 2, 13}, Case{30000, 6, 7, 31}}) {
    Open(c.version);
    TzvTestTransaction t(fH.BM.get());
    TzvBlobNr file = 0, link = 0;
    E()->AddFileBlob(&t, u"a.txt", file);
    E()->AddBlobLink(&t, u"Source", 0x1234567890LL, link);
    const std::vector<uint8_t> root = Segment(&t, static_cast<TzvHeapRef>(file));
    EXPECT_EQ(root[0], c.fileKind);
    EXPECT_EQ(root.size(), c.fileRoot);
    EXPECT_EQ(Segment(&t, static_cast<TzvHeapRef>(link))[0], c.linkKind);
    TzvString name;
    TzvBlobNr source = 0;
    EXPECT_TRUE(E()->IsFileBlob(&t, file, name));
    EXPECT_EQ(name, u"a.txt");
    EXPECT_FALSE(E()->IsBlobLink(&t, file, name, source));
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(E()->IsBlobLink(&t, link, name, source));
    EXPECT_EQ(name, u"Source");
    EXPECT_EQ(source, 0x1234567890LL);
    // A link is read and measured through the caller's methods.
    TzvMemoryStream stream;
    const TzvBlobLinkRead read = [](const TzvString& aTable, TzvBlobNr aNr, uint32_t aOffset, uint32_t aLen,
                                    TzvStream* aStream) -> TzvResult {
      const uint8_t b[3] = {uint8_t(aTable.size()), uint8_t(aNr), uint8_t(aOffset + aLen)};
      aStream->WriteBuffer(b, 3);
      return 0;
    };
    EXPECT_EQ(E()->Read(&t, link, 2, 5, read, &stream), 0);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    EXPECT_EQ(std::vector<uint8_t>(p, p + stream.Size()), (std::vector<uint8_t>{6, 0x90, 7}));
    uint32_t length = 0;
    EXPECT_EQ(E()->GetBlobLength(&t, link, [](const TzvString&, TzvBlobNr, uint32_t& aLength) -> TzvResult {
      aLength = 77;
      return 0;
    }, length), 0);
    EXPECT_EQ(length, 77u);
    const uint8_t byte = 1;
    TzvString message;
    for (const TzvBlobNr nr : {file, link}) {
      EXPECT_EQ(zvseCodeOf([&] { E()->Write(&t, nr, 0, 1, &byte); }, &message), zvrcFieldReadOnly);
      // The code's own text "Trying to modify read-only field.".
      EXPECT_TRUE(message.empty());
      EXPECT_EQ(zvGetErrorString(zvrcFieldReadOnly), u"Trying to modify read-only field.");
      EXPECT_EQ(zvseCodeOf([&] { E()->Truncate(&t, nr, 1); }), zvrcFieldReadOnly);
      E()->Truncate(&t, nr, 0);
      EXPECT_EQ(Length(&t, nr), 0u);
      EXPECT_FALSE(E()->IsFileBlob(&t, nr, name));
      E()->Write(&t, nr, 0, 1, &byte);
      EXPECT_EQ(Length(&t, nr), 1u);
    }
    t.Commit();
  }
}

TEST_F(SegmentedBlobTest, DescriptorChecksNameWhatIsMissing) {
  Open();
  TzvBaseBlobDescriptor plain(nullptr);
  plain.SetBlobEngine(u"sw5zCbqklxo");
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { TzvBaseBlobEngine::CreateEngine(&plain, Files(), nullptr); }, &message),
            zvrcInvalidDescriptor);
  EXPECT_EQ(message, u"TzvHeapBlobDescriptor is required");
  EXPECT_EQ(zvseCodeOf([&] { TzvSegmentedBlobEngine::CheckValidDescriptor(&plain); }, &message), zvrcInvalidDescriptor);
  EXPECT_EQ(message, u"Blob descriptor must be a TzvHeapBlobDescriptor is required");
  TzvHeapBlobDescriptor bare(nullptr);
  EXPECT_EQ(zvseCodeOf([&] { TzvSegmentedBlobEngine::CheckValidDescriptor(&bare); }, &message), zvrcInvalidDescriptor);
  EXPECT_EQ(message, u"A HeapDescriptor is required");
  EXPECT_EQ(zvseCodeOf([&] { TzvBaseBlobEngine::CreateEngine(&bare, Files(), nullptr); }, &message),
            zvrcInvalidDescriptor);
  EXPECT_EQ(message, u"A HeapDescriptor is required");
  EXPECT_EQ(zvseCodeOf([&] { TzvSegmentedBlobEngine::CheckValidDescriptor(&fDescriptor); }), 0);
}

TEST_F(SegmentedBlobTest, NumbersAboveVersion47004AreMaskedAndAdvanced) {
  for (const int32_t version : {47004, 47500}) {
    Open(version);
    TzvTestTransaction t(fH.BM.get());
    TzvBlobNr nr = 0;
    E()->AddBlob(&t, nr);
    const uint8_t data[3] = {1, 2, 3};
    E()->Write(&t, nr, 0, 3, data);
    TzvBlobNr next = nr;
    E()->IncBlobNr(next);
    if (version == 47004) {
      EXPECT_EQ(next, nr);
    } else {
      EXPECT_NE(next, nr);
      EXPECT_EQ(ReadAll(&t, next), std::vector<uint8_t>(data, data + 3));
      EXPECT_EQ(Length(&t, next), 3u);
    }
    t.Commit();
  }
}

// Damaged trees from a file: a kind byte, an end, an item area, a child that is not a segment, a child pointing back
// at its parent. Each is refused with 11896, never followed out of a segment or around a loop.
TEST_F(SegmentedBlobTest, DamagedTreesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(uint8_t*, uint16_t, TzvHeapRef)> change; // on the root index
  };
  const Case cases[] = {
      {"unknown root kind", [](uint8_t* p, uint16_t, TzvHeapRef) { p[0] = 9; }},
      {"item area not whole items", [](uint8_t* p, uint16_t, TzvHeapRef) { p[0] = 5, p[12] ^= 0; }},
      {"ends not increasing", [](uint8_t* p, uint16_t, TzvHeapRef) { zvsePut32(p, 1 + 12 + 8, 1); }},
      {"first end zero", [](uint8_t* p, uint16_t, TzvHeapRef) { zvsePut32(p, 1 + 8, 0); }},
      {"child is the root", [](uint8_t* p, uint16_t, TzvHeapRef aRoot) {
         for (int i = 0; i < 8; ++i) p[1 + i] = uint8_t(uint64_t(aRoot) >> (8 * i));
       }},
      {"child is no segment", [](uint8_t* p, uint16_t, TzvHeapRef) { p[1] = 0xEE, p[2] = 0x7F; }},
  };
  for (const Case& c : cases) {
    Open();
    TzvTestTransaction t(fH.BM.get());
    TzvBlobNr nr = 0;
    E()->AddBlob(&t, nr);
    const std::vector<uint8_t> data = Bytes(60000, 3);
    E()->Write(&t, nr, 0, uint32_t(data.size()), data.data());
    const TzvHeapRef root = static_cast<TzvHeapRef>(nr);
    ASSERT_EQ(Segment(&t, root)[0], 5) << c.name;
    ASSERT_GE(Segment(&t, root).size(), 25u) << c.name;
    if (std::string(c.name) == "item area not whole items") {
      // Shrink the root by one byte.
      TzvBlockGuard held;
      uint16_t size = 0;
      E()->HeapEngine()->GetSegment(&t, root, true, size, held.Block, held.Method);
      ASSERT_NE(E()->HeapEngine()->BlockHeapEngine()->ReAllocSegment(
                    held.Block, uint16_t(size - 1),
                    TzvCachedHeapEngine::SegmentOf(root) & E()->HeapEngine()->BlockHeapEngine()->SegmentRefMask()),
                nullptr);
    } else {
      Patch(&t, root, [&](uint8_t* p, uint16_t size) { c.change(p, size, root); });
    }
    uint32_t length = 0;
    TzvResult rc = 0;
    const auto code = [](TzvResult aCode) { return aCode == zvrcBlobError || aCode == zvrcInvalidBlockNumber; };
    rc = zvseCodeOf([&] {
      TzvResult r = 0;
      ReadAll(&t, nr, 0, 0xFFFFFFFFu, &r);
      if (r != 0) throw EzvBaseException(r);
    });
    EXPECT_TRUE(code(rc)) << c.name << " read " << rc;
    rc = zvseCodeOf([&] {
      const TzvResult r = E()->GetBlobLength(&t, nr, nullptr, length);
      if (r != 0) throw EzvBaseException(r);
      E()->CheckTree(&t, nr);
    });
    EXPECT_TRUE(code(rc)) << c.name << " length " << rc;
    rc = zvseCodeOf([&] { E()->Write(&t, nr, 0, 10, data.data()); E()->Write(&t, nr, 59990, 100, data.data()); });
    EXPECT_TRUE(code(rc)) << c.name << " write " << rc;
    rc = zvseCodeOf([&] { E()->Truncate(&t, nr, 10); });
    EXPECT_TRUE(code(rc)) << c.name << " truncate " << rc;
    rc = zvseCodeOf([&] { E()->DeleteBlob(&t, nr); });
    EXPECT_TRUE(code(rc) || rc == 0) << c.name << " delete " << rc;
    t.Rollback();
  }
}

// A link whose source is itself: reading follows it through the caller's method, which reads the link again; the
// sixteenth level answers 11896 instead of recursing without end.
TEST_F(SegmentedBlobTest, LinkCyclesEndAfterSixteenLevels) {
  Open();
  TzvTestTransaction t(fH.BM.get());
  TzvBlobNr link = 0;
  E()->AddBlobLink(&t, u"Self", 0, link);
  int calls = 0;
  TzvBlobLinkRead read;
  read = [&](const TzvString&, TzvBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream) -> TzvResult {
    ++calls;
    return E()->Read(&t, link, aOffset, aLen, read, aStream);
  };
  TzvMemoryStream stream;
  EXPECT_EQ(E()->Read(&t, link, 0, 10, read, &stream), zvrcBlobError);
  EXPECT_EQ(calls, zvcBlobMaxLinkDepth);
  TzvBlobLinkGetLength measure;
  measure = [&](const TzvString&, TzvBlobNr, uint32_t& aLength) -> TzvResult {
    return E()->GetBlobLength(&t, link, measure, aLength);
  };
  uint32_t length = 0;
  EXPECT_EQ(E()->GetBlobLength(&t, link, measure, length), zvrcBlobError);
  t.Commit();
}

TEST(SegmentedBlobLinksTest, FinalizeTurnsSizesIntoEndsAndFindPassesAnEndEqualToTheOffset) {
  TzvDynBlobSegmentLinkItems items{{1, 10}, {2, 5}, {3, 1}};
  TzvSegmentedBlobEngine::FinalizeSegmentLinks(items, 100);
  EXPECT_EQ(items[0].bsliSegmentEnd, 110u);
  EXPECT_EQ(items[1].bsliSegmentEnd, 115u);
  EXPECT_EQ(items[2].bsliSegmentEnd, 116u);
  struct Case {
    uint32_t offset;
    size_t index;
  };
  for (const Case& c : {Case{0, 0}, Case{109, 0}, Case{110, 1}, Case{114, 1}, Case{115, 2}, Case{116, 3}, Case{999, 3}})
    EXPECT_EQ(TzvSegmentedBlobEngine::FindLinkItem(items.data(), items.size(), c.offset), c.index) << c.offset;
  EXPECT_EQ(TzvSegmentedBlobEngine::FindLinkItem(items.data(), 0, 5), 0u);
}

// A tree written and committed reads back the same after the file is reopened and the engine opened without a
// transaction (the header section looked up, not created).
TEST_F(SegmentedBlobTest, TreesSurviveAReopen) {
  Open();
  TzvBlobNr nr = 0;
  const std::vector<uint8_t> data = Bytes(900000, 21);
  {
    TzvTestTransaction t(fH.BM.get());
    E()->AddBlob(&t, nr);
    E()->Write(&t, nr, 0, uint32_t(data.size()), data.data());
    t.Commit();
  }
  fEngine.reset();
  fFile = fH.Reopen(fFile);
  fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
  fEngine.reset(static_cast<TzvSegmentedBlobEngine*>(TzvBaseBlobEngine::CreateEngine(&fDescriptor, Files(), nullptr)));
  TzvTestTransaction t(fH.BM.get());
  EXPECT_EQ(ReadAll(&t, nr), data);
  EXPECT_GE(E()->CheckTree(&t, nr), 1u);
  // And keeps growing under the same number.
  E()->Write(&t, nr, uint32_t(data.size()), 5000, data.data());
  EXPECT_EQ(Length(&t, nr), data.size() + 5000);
  t.Commit();
}

} // namespace

// A root that could not grow in its full block holds a single index child over the data segments. Truncating such a
// BLOB to a length one segment holds takes the remaining bytes of every segment under the child, in order: into the
// root when its block has room by then (its neighbours deleted), else the tree stays.
TEST_F(SegmentedBlobTest, TruncatingATreeUnderOneIndexChildKeepsItsBytesInOrder) {
  for (const bool room : {true, false}) {
    for (const uint32_t length : {480u, 200u, 88u}) {
      SCOPED_TRACE(testing::Message() << "room " << room << " length " << length);
      Open();
      std::vector<TzvBlobNr> others(15);
      TzvBlobNr nr = 0;
      const std::vector<uint8_t> data = Bytes(505, 99);
      {
        TzvTestTransaction t(fH.BM.get());
        // Roots of growing sizes fill the first heap block; the last root finds no room to grow there.
        for (size_t i = 0; i < others.size(); ++i) {
          E()->AddBlob(&t, others[i]);
          const std::vector<uint8_t> filler = Bytes(40 + 31 * i, uint32_t(i));
          E()->Write(&t, others[i], 0, uint32_t(filler.size()), filler.data());
        }
        E()->AddBlob(&t, nr);
        E()->Write(&t, nr, 0, uint32_t(data.size()), data.data());
        t.Commit();
      }
      TzvTestTransaction t(fH.BM.get());
      const TzvHeapRef ref = static_cast<TzvHeapRef>(nr);
      std::vector<TzvHeapRef> segments;
      ASSERT_EQ(E()->CheckTree(&t, nr, &segments), 2u) << "a root over one index child over data segments";
      ASSERT_EQ(Segment(&t, ref).size(), 13u);
      ASSERT_EQ(Segment(&t, ref)[0], 5);
      ASSERT_EQ(segments.size(), 4u);
      if (room)
        for (const TzvBlobNr other : others)
          E()->DeleteBlob(&t, other);
      E()->Truncate(&t, nr, length);
      const std::vector<uint8_t> expected(data.begin(), data.begin() + length);
      EXPECT_EQ(ReadAll(&t, nr), expected);
      E()->CheckTree(&t, nr);
      const std::vector<uint8_t> root = Segment(&t, ref);
      EXPECT_EQ(root[0], room ? 4 : 5) << "pulled into the root only where its block has the room";
      t.Commit();
      TzvTestTransaction next(fH.BM.get());
      EXPECT_EQ(ReadAll(&next, nr), expected);
      next.Commit();
    }
  }
}
