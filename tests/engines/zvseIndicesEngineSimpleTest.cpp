// The index header block: its byte layout, slots taken and removed, and the checks made when a table is opened.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvseIndexBlock.h"
#include "zvseIndicesEngineSimple.h"
#include "zvseTableFileHarness.h"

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

// ---- the engine over a table file ----------------------------------------------------------------------------------

using TSimpleIndices = std::unique_ptr<TzvSimpleIndicesEngine, FreeObject>;
using TAccess = std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject>;

// A table of fields A (Int32), B (Int64), C (40 bytes) in one file: the table's sequential access index (0) and
// ByA, ByB, ByC (1 to 3).
class SimpleIndicesEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    fDict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtInt64, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"C", u"", TzvFieldType::zvtByteArray, 40, 0, false);
    for (const char16_t* f : {u"A", u"B", u"C"}) AddIndex(f);
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
  }
  void AddIndex(const char16_t* aField) {
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(TzvString(u"By") + aField, 0, false);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(aField);
  }
  TSimpleIndices Make(TzvBaseTransaction* aTrans, bool aAdd = false) {
    return TSimpleIndices(static_cast<TzvSimpleIndicesEngine*>(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, aTrans, aAdd)));
  }
  // The section value (the index header block's number) as aTrans sees it.
  int32_t Section(TzvBaseTransaction* aTrans) {
    auto header = fH.Header(fFile, aTrans, false);
    const std::string name(zvcIndicesHeaderSection.begin(), zvcIndicesHeaderSection.end());
    return zvBlockField<int32_t>(header->Header, header->RegisterHeaderSection(name, 4, false, false));
  }
  void SetSection(TzvBaseTransaction* aTrans, int32_t aValue) {
    auto header = fH.Header(fFile, aTrans, true);
    const std::string name(zvcIndicesHeaderSection.begin(), zvcIndicesHeaderSection.end());
    zvSetBlockField(header->Header, header->RegisterHeaderSection(name, 4, false, false), aValue);
  }
  std::vector<uint8_t> HeaderBlock(TzvBaseTransaction* aTrans) {
    return fH.Block(fFile, aTrans, static_cast<TzvBlockNumber>(Section(aTrans)));
  }
  // The root of index aIndex as a header access of aEngine reads it in aTrans; and setting it there.
  static uint32_t RootViaAccess(TzvSimpleIndicesEngine* aEngine, TzvBaseTransaction* aTrans, int32_t aIndex) {
    TAccess r(aEngine->NewIndexHeaderAccess(aTrans, aEngine->biseGetIndex(aIndex), false, false, 0, 0));
    return r->GetIndexRoot();
  }
  static void SetRoot(TzvSimpleIndicesEngine* aEngine, TzvBaseTransaction* aTrans, int32_t aIndex, uint32_t aRoot) {
    TAccess w(aEngine->NewIndexHeaderAccess(aTrans, aEngine->biseGetIndex(aIndex), true, true, 0, 0));
    w->SetIndexRoot(aRoot);
  }
  // aRecord filled as record aValue: A aValue, B aValue * 1000003, C the 40 bytes aC.
  uint8_t* FillRecord(std::vector<uint8_t>& aRecord, int32_t aValue, const std::vector<uint8_t>& aC) {
    fDict.FieldsDescriptor()->InitRecord(aRecord.data());
    const int64_t b = int64_t(aValue) * 1000003;
    fDict.FieldsDescriptor()->SetRecordField(0, aRecord.data(), &aValue);
    fDict.FieldsDescriptor()->SetRecordField(1, aRecord.data(), &b);
    fDict.FieldsDescriptor()->SetRecordField(2, aRecord.data(), aC.data());
    return aRecord.data();
  }
  // The key count of every index of aIndices as aTrans sees it.
  static std::vector<uint32_t> KeyCounts(TzvSimpleIndicesEngine* aIndices, TzvBaseTransaction* aTrans) {
    std::vector<uint32_t> n;
    for (int32_t i = 0; i < aIndices->IndexCount(); ++i) {
      TAccess r(aIndices->NewIndexHeaderAccess(aTrans, aIndices->biseGetIndex(i), false, false, 0, 0));
      n.push_back(r->GetIndexKeyCount());
    }
    return n;
  }
  // Creates the table's indices in a committed transaction; answers the key lengths of the indices.
  std::vector<uint16_t> CreateCommitted() {
    TzvTestTransaction t(fH.BM.get());
    TSimpleIndices made = Make(&t);
    std::vector<uint16_t> lengths;
    for (int32_t i = 0; i < made->IndexCount(); ++i) lengths.push_back(made->biseGetIndex(i)->KeyEngine()->KeyLength());
    t.Commit();
    return lengths;
  }
  TzvResult OpenCode() {
    return zvseCodeOf([&] {
      try {
        Make(nullptr);
      } catch (const EzvSimpleIndicesEngineException&) {
        throw;
      } catch (const EzvBaseException& e) {
        ADD_FAILURE() << "raised as another class, code " << e.ErrorCode();
        throw;
      }
    });
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
};

TEST_F(SimpleIndicesEngineTest, NewTableFillsTheFirstSlotsOfOneBlock) {
  const std::vector<uint16_t> lengths = CreateCommitted();
  ASSERT_EQ(4u, lengths.size());
  EXPECT_NE(lengths[1], lengths[3]);
  const std::vector<uint8_t> block = HeaderBlock(nullptr);
  EXPECT_EQ(0, std::memcmp(block.data(), "ZVIH", 4));
  EXPECT_EQ(0, block[36]);
  for (int32_t i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((TzvIndicesHeaderSlot{i < 4 ? lengths[static_cast<size_t>(i)] : uint16_t(0), 0, -1, 0}),
              zvIndicesHeaderGetSlot(block.data(), i));
  }
  // Opening checks every slot and passes.
  EXPECT_EQ(0, OpenCode());
}

TEST_F(SimpleIndicesEngineTest, HeaderAccessKeepsTheValuesInTheIndexSlot) {
  CreateCommitted();
  TzvTestTransaction t(fH.BM.get());
  TSimpleIndices indices = Make(nullptr);
  {
    TAccess a(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), true, true, 0, 0));
    a->SetIndexRoot(9);
    a->SetIndexKeyCount(1234);
    a->SetIndexPageCount(17);
  }
  TAccess a(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), false, false, 0, 0));
  EXPECT_EQ(9u, a->GetIndexRoot());
  EXPECT_EQ(1234u, a->GetIndexKeyCount());
  EXPECT_EQ(17u, a->GetIndexPageCount());
  const std::vector<uint8_t> block = HeaderBlock(&t);
  EXPECT_EQ(zvBlockLSN(block.data()), a->GetIndexLSN());
  EXPECT_EQ((TzvIndicesHeaderSlot{zvIndicesHeaderGetSlot(block.data(), 2).KeyLength, 1234, 9, 17}),
            zvIndicesHeaderGetSlot(block.data(), 2));
  // The other slots are untouched.
  EXPECT_EQ(-1, zvIndicesHeaderGetSlot(block.data(), 1).Root);
  EXPECT_EQ(0u, zvIndicesHeaderGetSlot(block.data(), 4).KeyLength);

  // A read-only access refuses every setter and leaves the values alone.
  EXPECT_THROW(a->SetIndexRoot(1), EzvSimpleIndicesEngineException);
  EXPECT_THROW(a->SetIndexKeyCount(1), EzvSimpleIndicesEngineException);
  EXPECT_THROW(a->SetIndexPageCount(1), EzvSimpleIndicesEngineException);
  EXPECT_EQ((TzvIndicesHeaderSlot{zvIndicesHeaderGetSlot(block.data(), 2).KeyLength, 1234, 9, 17}),
            zvIndicesHeaderGetSlot(HeaderBlock(&t).data(), 2));
}

// A freed access is handed out again for the next one (the engine keeps it as its spare): it answers for its new
// index and transaction with its new flags, never with the block it held before.
TEST_F(SimpleIndicesEngineTest, AFreedHeaderAccessServesTheNextIndexAndTransaction) {
  CreateCommitted();
  TSimpleIndices indices = Make(nullptr);
  TzvTestTransaction t(fH.BM.get());
  const TzvBaseIndexHeaderAccess* first = nullptr;
  {
    TAccess a(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), true, true, 0, 0));
    first = a.get();
    a->SetIndexRoot(9);
    a->SetIndexKeyCount(3);
  }
  {
    // The committed view of another index, read only.
    TAccess b(indices->NewIndexHeaderAccess(nullptr, indices->biseGetIndex(1), false, false, 2, 5));
    EXPECT_EQ(first, b.get()) << "the freed access is used again";
    EXPECT_EQ(0xFFFFFFFFu, b->GetIndexRoot());
    EXPECT_EQ(0u, b->GetIndexKeyCount());
    EXPECT_EQ(2, b->FieldCount());
    EXPECT_EQ(5, b->PartialLen());
    EXPECT_EQ(nullptr, b->Transaction());
    EXPECT_THROW(b->SetIndexRoot(1), EzvSimpleIndicesEngineException);
    // Two at once: the second is a new object.
    TAccess c(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), false, false, 0, 0));
    EXPECT_NE(b.get(), c.get());
    EXPECT_EQ(9u, c->GetIndexRoot());
  }
  // The committed view of index 2 is unchanged; the transaction's is its own.
  TAccess d(indices->NewIndexHeaderAccess(nullptr, indices->biseGetIndex(2), false, false, 0, 0));
  EXPECT_EQ(0xFFFFFFFFu, d->GetIndexRoot());
  TAccess e(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), false, false, 0, 0));
  EXPECT_EQ(3u, e->GetIndexKeyCount());
}

// One record's key changes take the index header block once: the record's indices, and header reads of the same
// transaction on the same thread, use that image until the changes end. Other transactions and threads read their
// own view meanwhile; what was written stays the transaction's until it commits or rolls back.
TEST_F(SimpleIndicesEngineTest, KeyChangesShareOneHeaderImageWithinTheirTransaction) {
  CreateCommitted();
  TSimpleIndices indices = Make(nullptr);
  const auto keyCount = [&](TzvBaseTransaction* aTrans, int32_t aIndex) {
    TAccess r(indices->NewIndexHeaderAccess(aTrans, indices->biseGetIndex(aIndex), false, false, 0, 0));
    return r->GetIndexKeyCount();
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    TzvTestTransaction t(fH.BM.get());
    TzvTestTransaction other(fH.BM.get());
    indices->BeginKeyChanges(&t);
    PzvBlock image = nullptr;
    {
      TAccess a(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(0), true, true, 0, 0));
      a->SetIndexKeyCount(a->GetIndexKeyCount() + 5);
      image = static_cast<TzvSimpleIndicesHeaderAccess*>(a.get())->IndexHeaderBlock();
    }
    {
      TAccess b(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), true, true, 0, 0));
      b->SetIndexKeyCount(b->GetIndexKeyCount() + 7);
      EXPECT_EQ(image, static_cast<TzvSimpleIndicesHeaderAccess*>(b.get())->IndexHeaderBlock())
          << "the record's second index writes into the image the first one took";
      EXPECT_EQ(5u, keyCount(&t, 0));
      EXPECT_EQ(0u, keyCount(&other, 0)) << "another transaction reads the committed values";
      EXPECT_EQ(0u, keyCount(nullptr, 2));
      uint32_t fromThread = 99;
      std::thread reader([&] { fromThread = keyCount(nullptr, 2); });
      reader.join();
      EXPECT_EQ(0u, fromThread) << "another thread takes its own block";
    }
    indices->EndKeyChanges();
    EXPECT_EQ(5u, keyCount(&t, 0));
    EXPECT_EQ(7u, keyCount(&t, 2));
    EXPECT_EQ(0u, keyCount(nullptr, 2));
    {
      // After the changes every access takes the block itself again.
      TAccess c(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(1), true, true, 0, 0));
      c->SetIndexKeyCount(1);
    }
    other.Rollback();
    if (commit)
      t.Commit();
    else
      t.Rollback();
    for (int32_t i : {0, 1, 2}) {
      SCOPED_TRACE(i);
      const uint32_t written[] = {5, 1, 7};
      EXPECT_EQ(commit ? written[static_cast<size_t>(i)] : 0u, keyCount(nullptr, i));
    }
  }
}

// Records deleted one after another on a transaction's own level take the index header block for writing once each:
// the first through the cache's whole fetch, the next ones as the image the record before left (the block's change
// counter steps once per record either way). Inside a nested level the image is taken for declared changes, and
// after that level is rolled back the outer level's deletes go on from its image as it was. Every index's key count
// follows the deletes in the transaction's view, a rolled-back level leaves the header block as it was, and another
// transaction and a snapshot that joined before the commit read the committed counts only.
TEST_F(SimpleIndicesEngineTest, RecordDeletesTakeTheHeaderOnceEachOnEveryLevel) {
  CreateCommitted();
  TSimpleIndices indices = Make(nullptr);
  std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
  const auto fill = [&](int32_t aValue) {
    return FillRecord(record, aValue, std::vector<uint8_t>(40, static_cast<uint8_t>(aValue)));
  };
  const auto counts = [&](TzvBaseTransaction* aTrans) { return KeyCounts(indices.get(), aTrans); };
  const auto all = [&](uint32_t aCount) { return std::vector<uint32_t>(static_cast<size_t>(indices->IndexCount()), aCount); };
  const auto counter = [&](TzvBaseTransaction* aTrans) { return zvIbhChangeCounter(HeaderBlock(aTrans).data()); };
  const auto remove = [&](TzvBaseTransaction* aTrans, int32_t aFrom, int32_t aTo) {
    for (int32_t v = aFrom; v < aTo; ++v) ASSERT_EQ(0, indices->DeleteKeys(aTrans, 100 + v, fill(v), nullptr)) << v;
  };
  {
    TzvTestTransaction t(fH.BM.get());
    for (int32_t v = 0; v < 30; ++v) ASSERT_EQ(0, indices->InsertKeys(&t, 100 + v, fill(v), nullptr)) << v;
    t.Commit();
  }
  TzvTestTransaction snapshot(fH.BM.get(), true);
  ASSERT_EQ(all(30), counts(&snapshot));
  TzvTestTransaction t(fH.BM.get());
  int64_t c = counter(&t);
  remove(&t, 0, 10);
  EXPECT_EQ(all(20), counts(&t));
  EXPECT_EQ(c + 10, counter(&t)) << "one write take of the header per record";
  // A nested level's deletes, rolled back: the header block is as before it, counts included.
  const std::vector<uint8_t> before = HeaderBlock(&t);
  t.StartNested(false);
  remove(&t, 10, 15);
  EXPECT_EQ(all(15), counts(&t));
  t.Rollback();
  EXPECT_EQ(before, HeaderBlock(&t));
  EXPECT_EQ(all(20), counts(&t));
  // The outer level goes on after the rollback, and again after a nested level that is kept.
  c = counter(&t);
  remove(&t, 15, 20);
  EXPECT_EQ(c + 5, counter(&t));
  EXPECT_EQ(all(15), counts(&t));
  t.StartNested(false);
  remove(&t, 20, 22);
  t.Commit();
  remove(&t, 22, 25);
  EXPECT_EQ(all(10), counts(&t));
  {
    TzvTestTransaction other(fH.BM.get());
    EXPECT_EQ(all(30), counts(&other)) << "another transaction reads the committed counts";
    other.Rollback();
  }
  EXPECT_EQ(all(30), counts(&snapshot));
  t.Commit();
  {
    TzvTestTransaction later(fH.BM.get());
    EXPECT_EQ(all(10), counts(&later));
    // The remaining records are still found for deletion in every index.
    remove(&later, 25, 30);
    EXPECT_EQ(all(5), counts(&later));
    later.Rollback();
  }
  EXPECT_EQ(all(30), counts(&snapshot)) << "the snapshot joined before the commit";
  snapshot.Rollback();
}

// Records whose references lie in runs of consecutive slots of scattered blocks, as a record engine hands them out,
// are deleted in a scattered order across several leaves: every index finds each record's entry (the record-reference
// index by block and slot, also once holes are left in its runs), on the transaction's level, in a nested level
// rolled back (its entries found again afterwards) and in one kept; another transaction and a snapshot that joined
// before the commit read the committed counts, and a later transaction finds the rest.
TEST_F(SimpleIndicesEngineTest, RecordsInRunsOfBlockSlotsAreFoundForDeletionInEveryIndex) {
  CreateCommitted();
  TSimpleIndices indices = Make(nullptr);
  std::vector<uint8_t> record(static_cast<size_t>(fDict.FieldsDescriptor()->RecordLength()) + 8);
  const auto fill = [&](int32_t aValue) {
    // Unique for every record (ByC holds each value once).
    std::vector<uint8_t> c(40, 0);
    c[0] = static_cast<uint8_t>(aValue >> 8);
    c[1] = static_cast<uint8_t>(aValue);
    return FillRecord(record, aValue, c);
  };
  // Record i: slot 1 + i % 150 of the (i / 150)-th of blocks with others between them.
  constexpr int32_t cRecords = 600;
  const int64_t blocks[] = {3, 8, 9, 40};
  const auto refOf = [&](int32_t i) { return (blocks[i / 150] << 32) | (1 + i % 150); };
  const auto counts = [&](TzvBaseTransaction* aTrans) { return KeyCounts(indices.get(), aTrans); };
  const auto all = [&](uint32_t aCount) {
    return std::vector<uint32_t>(static_cast<size_t>(indices->IndexCount()), aCount);
  };
  // The k-th record of the deletion order: a step prime to the count scatters it over the blocks and slots.
  const auto nth = [](int32_t k) { return static_cast<int32_t>((int64_t{k} * 97) % cRecords); };
  const auto remove = [&](TzvBaseTransaction* aTrans, int32_t aFrom, int32_t aTo) {
    for (int32_t k = aFrom; k < aTo; ++k)
      ASSERT_EQ(0, indices->DeleteKeys(aTrans, refOf(nth(k)), fill(nth(k)), nullptr)) << "record " << nth(k);
  };
  {
    TzvTestTransaction t(fH.BM.get());
    for (int32_t i = 0; i < cRecords; ++i)
      ASSERT_EQ(0, indices->InsertKeys(&t, refOf(i), fill(i), nullptr)) << i;
    t.Commit();
  }
  TzvTestTransaction snapshot(fH.BM.get(), true);
  ASSERT_EQ(all(cRecords), counts(&snapshot));
  TzvTestTransaction t(fH.BM.get());
  remove(&t, 0, 250);
  EXPECT_EQ(all(cRecords - 250), counts(&t));
  t.StartNested(false);
  remove(&t, 250, 400);
  t.Rollback();
  EXPECT_EQ(all(cRecords - 250), counts(&t));
  // The rolled-back level's records are in their leaves again.
  t.StartNested(false);
  remove(&t, 250, 400);
  t.Commit();
  EXPECT_EQ(all(cRecords - 400), counts(&t));
  {
    TzvTestTransaction other(fH.BM.get());
    EXPECT_EQ(all(cRecords), counts(&other)) << "another transaction reads the committed counts";
    other.Rollback();
  }
  t.Commit();
  {
    // The records left are found in every index; those deleted are gone.
    TzvTestTransaction later(fH.BM.get());
    EXPECT_EQ(all(cRecords - 400), counts(&later));
    remove(&later, 400, cRecords);
    EXPECT_EQ(all(0), counts(&later));
    later.Rollback();
  }
  EXPECT_EQ(all(cRecords), counts(&snapshot)) << "the snapshot joined before the commit";
  snapshot.Rollback();
}

// An index's root read without an access object (ReadIndexRoot, as the B*-tree's searches take it) answers what a
// read-only access answers in every view: committed, the transaction's own change, a nested level rolled back,
// another transaction and a snapshot that joined before a commit, inside key changes (the kept image) on their
// thread and from another thread, and for an engine that does not know its header block's number yet.
TEST_F(SimpleIndicesEngineTest, RootReadWithoutAccessAnswersAsAnAccessInEveryView) {
  CreateCommitted();
  TSimpleIndices indices = Make(nullptr);
  const auto viaAccess = &RootViaAccess;
  const auto setRoot = [&](TzvBaseTransaction* aTrans, int32_t aIndex, uint32_t aRoot) {
    SetRoot(indices.get(), aTrans, aIndex, aRoot);
  };
  struct TView {
    const char* What;
    TzvSimpleIndicesEngine* Engine;
    TzvBaseTransaction* Trans;
    int32_t Index;
    uint32_t Expected;
  };
  const auto check = [&](std::initializer_list<TView> aViews) {
    for (const TView& v : aViews) {
      SCOPED_TRACE(v.What);
      EXPECT_EQ(v.Expected, v.Engine->ReadIndexRoot(v.Trans, v.Engine->biseGetIndex(v.Index)));
      EXPECT_EQ(v.Expected, viaAccess(v.Engine, v.Trans, v.Index));
    }
  };

  TzvTestTransaction snapshot(fH.BM.get(), true);
  check({{"snapshot before any change", indices.get(), &snapshot, 2, 0xFFFFFFFFu}});
  {
    TzvTestTransaction t(fH.BM.get());
    TzvTestTransaction other(fH.BM.get());
    setRoot(&t, 2, 9);
    check({{"own change", indices.get(), &t, 2, 9},
           {"another index of the same block", indices.get(), &t, 1, 0xFFFFFFFFu},
           {"another transaction", indices.get(), &other, 2, 0xFFFFFFFFu},
           {"committed", indices.get(), nullptr, 2, 0xFFFFFFFFu}});
    t.StartNested(true);
    setRoot(&t, 2, 11);
    check({{"nested level", indices.get(), &t, 2, 11}});
    t.Rollback();
    check({{"nested level rolled back", indices.get(), &t, 2, 9}});

    indices->BeginKeyChanges(&t);
    setRoot(&t, 2, 13);
    check({{"inside key changes", indices.get(), &t, 2, 13},
           {"inside key changes, another transaction", indices.get(), &other, 2, 0xFFFFFFFFu}});
    uint32_t fromThread = 0, fromThreadOwn = 0;
    std::thread reader([&] {
      fromThread = indices->ReadIndexRoot(nullptr, indices->biseGetIndex(2));
      fromThreadOwn = indices->ReadIndexRoot(&t, indices->biseGetIndex(2));
    });
    reader.join();
    EXPECT_EQ(0xFFFFFFFFu, fromThread) << "another thread reads the committed root";
    EXPECT_EQ(13u, fromThreadOwn) << "another thread of the transaction reads its own change";
    indices->EndKeyChanges();
    check({{"after the key changes", indices.get(), &t, 2, 13}});
    other.Rollback();
    t.Commit();
  }
  check({{"after the commit", indices.get(), nullptr, 2, 13},
         {"snapshot after the commit", indices.get(), &snapshot, 2, 0xFFFFFFFFu}});
  snapshot.Rollback();
  {
    TzvTestTransaction t(fH.BM.get());
    setRoot(&t, 2, 21);
    t.Rollback();
  }
  check({{"after a rollback", indices.get(), nullptr, 2, 13}});

  // An engine made in a transaction has not read its header block's number: the root comes through an access.
  TzvTestTransaction t(fH.BM.get());
  TSimpleIndices added = Make(&t, true);
  for (int32_t i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(viaAccess(added.get(), &t, i), added->ReadIndexRoot(&t, added->biseGetIndex(i)));
  }
  t.Rollback();
}

// An index added to an open table whose index header block is committed reads its root from that block at once; the
// roots stay right in every view whether the adding transaction commits or rolls back, and an index added after the
// last one went (its block made anew in the transaction) keeps to the header access.
TEST_F(SimpleIndicesEngineTest, AnIndexAddedToAnOpenTableReadsItsRootInEveryView) {
  CreateCommitted();
  TSimpleIndices indices = Make(nullptr);
  const auto setRoot = [&](TzvBaseTransaction* aTrans, int32_t aIndex, uint32_t aRoot) {
    SetRoot(indices.get(), aTrans, aIndex, aRoot);
  };
  const auto check = [&](const char* aWhat, TzvBaseTransaction* aTrans, int32_t aIndex, uint32_t aExpected) {
    SCOPED_TRACE(aWhat);
    EXPECT_EQ(aExpected, indices->ReadIndexRoot(aTrans, indices->biseGetIndex(aIndex)));
    EXPECT_EQ(aExpected, RootViaAccess(indices.get(), aTrans, aIndex));
  };
  const auto addIndex = [&](TzvBaseTransaction* aTrans, const char16_t* aName, const char16_t* aField) {
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(aName, 0, false);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(aField);
    indices->AddIndex(aTrans, fDict.IndicesDescriptor()->IndexCount() - 1);
  };
  const int32_t block = Section(nullptr);
  {
    TzvTestTransaction t(fH.BM.get());
    setRoot(&t, 2, 7);
    addIndex(&t, u"Added", u"B");
    setRoot(&t, 4, 17);
    check("the added index in its transaction", &t, 4, 17);
    check("an older index in the same transaction", &t, 2, 7);
    check("an older index, committed", nullptr, 2, 0xFFFFFFFFu);
    t.Rollback();
  }
  fDict.IndicesDescriptor()->RemoveIndex(4);
  {
    TzvTestTransaction t(fH.BM.get());
    indices->RemoveIndex(&t, 4);
    t.Commit();
  }
  check("an older index after the rollback", nullptr, 2, 0xFFFFFFFFu);
  {
    TzvTestTransaction t(fH.BM.get());
    addIndex(&t, u"AddedAgain", u"C");
    setRoot(&t, 4, 23);
    t.Commit();
  }
  EXPECT_EQ(block, Section(nullptr));
  check("the index added again, committed", nullptr, 4, 23);
  {
    TzvTestTransaction t(fH.BM.get());
    setRoot(&t, 4, 29);
    TzvTestTransaction other(fH.BM.get());
    check("a change of the added index", &t, 4, 29);
    check("the added index from another transaction", &other, 4, 23);
    other.Rollback();
    t.Commit();
  }
  check("after that change's commit", nullptr, 4, 29);

  // Every index dropped: the block goes with the last one, and the next index added makes its own.
  {
    TzvTestTransaction t(fH.BM.get());
    for (int32_t i = indices->IndexCount() - 1; i >= 0; --i) {
      setRoot(&t, i, 0xFFFFFFFFu); // no tree behind the roots set here
      fDict.IndicesDescriptor()->RemoveIndex(i);
      indices->RemoveIndex(&t, i);
    }
    addIndex(&t, u"First", u"A");
    setRoot(&t, 0, 31);
    check("the first index after all went, in its transaction", &t, 0, 31);
    t.Commit();
  }
  check("the first index after all went, committed", nullptr, 0, 31);
}

TEST_F(SimpleIndicesEngineTest, DroppingAndAddingIndices) {
  const std::vector<uint16_t> lengths = CreateCommitted();
  TzvTestTransaction t(fH.BM.get());
  TSimpleIndices indices = Make(nullptr);
  {
    TAccess a(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(3), true, true, 0, 0));
    a->SetIndexRoot(5);
    a->SetIndexKeyCount(50);
    a->SetIndexPageCount(3);
  }
  const int32_t blockNumber = Section(&t);
  // ByB (2) goes; ByC moves from slot 3 to slot 2 with all four values.
  fDict.IndicesDescriptor()->RemoveIndex(2);
  indices->RemoveIndex(&t, 2);
  std::vector<uint8_t> block = HeaderBlock(&t);
  EXPECT_EQ((TzvIndicesHeaderSlot{lengths[1], 0, -1, 0}), zvIndicesHeaderGetSlot(block.data(), 1));
  EXPECT_EQ((TzvIndicesHeaderSlot{lengths[3], 50, 5, 3}), zvIndicesHeaderGetSlot(block.data(), 2));
  EXPECT_EQ(TzvIndicesHeaderSlot(), zvIndicesHeaderGetSlot(block.data(), 3));
  {
    TAccess a(indices->NewIndexHeaderAccess(&t, indices->biseGetIndex(2), false, false, 0, 0));
    EXPECT_EQ(50u, a->GetIndexKeyCount());
  }

  // An index added later takes slot 3 in the same block.
  AddIndex(u"B");
  indices->AddIndex(&t, 3);
  block = HeaderBlock(&t);
  EXPECT_EQ(blockNumber, Section(&t));
  EXPECT_EQ((TzvIndicesHeaderSlot{lengths[2], 0, -1, 0}), zvIndicesHeaderGetSlot(block.data(), 3));
  EXPECT_EQ(lengths[3], zvIndicesHeaderGetSlot(block.data(), 2).KeyLength);
  t.Commit();
  EXPECT_EQ(0, OpenCode());
}

TEST_F(SimpleIndicesEngineTest, AddingToExistingFilesReusesTheirBlock) {
  CreateCommitted();
  const int32_t before = Section(nullptr);
  uint32_t usedBefore = 0;
  TzvTestTransaction t(fH.BM.get());
  usedBefore = fH.Header(fFile, &t, false)->GetUsedBlocks();
  TSimpleIndices indices = Make(&t, true);
  EXPECT_EQ(before, Section(&t));
  EXPECT_EQ(usedBefore, fH.Header(fFile, &t, false)->GetUsedBlocks());
  EXPECT_EQ(0, std::memcmp(HeaderBlock(&t).data(), "ZVIH", 4));
}

TEST_F(SimpleIndicesEngineTest, FileWithoutIndexHeaderBlockGives8961) {
  CreateCommitted();
  {
    TzvTestTransaction t(fH.BM.get());
    SetSection(&t, -1);
    t.Commit();
  }
  EXPECT_EQ(zvrcCorruptHeader, OpenCode());
}

TEST_F(SimpleIndicesEngineTest, KeyLengthMismatchGives8961) {
  CreateCommitted();
  {
    TzvTestTransaction t(fH.BM.get());
    TzvReleaseMethod release;
    PzvBlock b =
        ReadVfyInxBlock(&t, fAccess.get(), 0, release, static_cast<TzvBlockNumber>(Section(&t)), true);
    TzvIndicesHeaderSlot s = zvIndicesHeaderGetSlot(b, 1);
    ++s.KeyLength;
    zvIndicesHeaderSetSlot(b, 1, s);
    release(b);
    t.Commit();
  }
  EXPECT_EQ(zvrcCorruptHeader, OpenCode());
}

} // namespace
