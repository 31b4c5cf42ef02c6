// The static record engine: slot geometry, the data block and header section layout, slot and block reuse, errors,
// walks in both directions, record numbers, rewriting and recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "zvseTestHelpers.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseStaticRecordEngine.h"
#include "zvseTableFileHarness.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"

namespace {

TzvRefNr Ref(uint32_t aBlock, uint32_t aSlot) {
  return (TzvRefNr(aBlock) << 32) | aSlot;
}

// A filter that accepts the records whose first byte passes a test.
class TzvByteFilter : public TzvBaseFilterEngine {
public:
  explicit TzvByteFilter(std::function<bool(uint8_t)> aTest) : TzvBaseFilterEngine(nullptr, nullptr), fTest(aTest) {
    SetActive(true);
  }
  TzvBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
  bool MatchesBuffer(const void* aBuffer) override { return fTest(*static_cast<const uint8_t*>(aBuffer)); }

private:
  std::function<bool(uint8_t)> fTest;
};

TEST(StaticGeometryTest, SlotsArePackedAgainstTheEndOfTheBlock) {
  struct Case {
    uint32_t usable, length;
    uint16_t recs, bitmap, slot, first;
  };
  const Case cases[] = {
      {4096, 100, 40, 5, 100, 96},
      {4096, 164, 24, 3, 168, 64}, // the raw slot length 169 is rounded to 168
      {4096, 4063, 1, 1, 4063, 33},
      {4092, 100, 40, 5, 100, 92},
      {65536, 1, 58225, 7279, 1, 7311},
  };
  for (const Case& c : cases) {
    const TzvStaticGeometry g = TzvStaticRecordEngine::CalcGeometry(c.usable, c.length);
    EXPECT_EQ(g.RecsPerBlock, c.recs) << c.usable << "/" << c.length;
    EXPECT_EQ(g.InUseArraySize, c.bitmap) << c.usable << "/" << c.length;
    EXPECT_EQ(g.RecordLength, c.slot) << c.usable << "/" << c.length;
    EXPECT_EQ(g.FirstRecordOffset, c.first) << c.usable << "/" << c.length;
    EXPECT_EQ(g.FirstRecordOffset + uint32_t(g.RecordLength) * g.RecsPerBlock, c.usable);
    EXPECT_GE(g.FirstRecordOffset, g.InUseArraySize + 32u);
  }
  // No slot fits: refused, never a division by zero.
  for (uint32_t length : {4064u, 65535u})
    EXPECT_EQ(zvseCodeOf([&] { TzvStaticRecordEngine::CalcGeometry(4096, length); }), zvrcMaxRecordSizeExceeded);
  EXPECT_EQ(zvseCodeOf([&] { TzvStaticRecordEngine::CalcGeometry(65532, 65499); }), 0);
  EXPECT_EQ(zvseCodeOf([&] { TzvStaticRecordEngine::CalcGeometry(65532, 65500); }), zvrcMaxRecordSizeExceeded);
}

class StaticRecordTest : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0xFFFFFFFFu, true); }
  void TearDown() override {
    fEngine.reset();
    *zvGetFailedFlag() = false;
  }

  // A table whose records hold aBytes of data (and a RefNr field first when asked), with its section created. With
  // aChildID the table is a child table of that ID in the file: its header is its own child header block.
  void Open(int32_t aBytes, bool aRefNr = false, int32_t aChildID = 0) {
    if (aRefNr) fDict.FieldsDescriptor()->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
    fDict.FieldsDescriptor()->AddField(u"Data", u"", TzvFieldType::zvtByteArray, aBytes, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    fDict.RecordDescriptor()->SetID(aChildID != 0 ? aChildID : aRefNr ? 0 : 5);
    fFile = fH.Create();
    if (aChildID != 0) {
      fMain = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
      fAccess = std::make_unique<TzvBlockAccess>(fFile, fMain.get(), u"t", aChildID);
    } else {
      fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    }
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> created(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      t.Commit();
    }
    fEngine.reset(static_cast<TzvStaticRecordEngine*>(
        TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr)));
    fLength = fEngine->RecordLength();
  }
  // Records whose bytes all hold aFill (the first byte tells them apart).
  std::vector<uint8_t> Rec(uint8_t aFill) const { return std::vector<uint8_t>(fLength, aFill); }
  TzvRefNr Add(TzvBaseTransaction* aTrans, uint8_t aFill) {
    std::vector<uint8_t> r = Rec(aFill);
    TzvRefNr ref = 0;
    fEngine->AddRecord(aTrans, ref, r.data());
    return ref;
  }
  std::vector<uint8_t> Section(TzvBaseTransaction* aTrans) {
    const std::vector<uint8_t> zero = fH.Block(fFile, aTrans, 0);
    return std::vector<uint8_t>(zero.begin() + fEngine->HeaderSection(), zero.begin() + fEngine->HeaderSection() + 20);
  }
  // Fills of the records a walk meets.
  std::vector<int> Walk(TzvBaseTransaction* aTrans, bool aBackward, TzvBaseFilterEngine* aFilter = nullptr) {
    std::vector<int> seen;
    TzvRefNr ref = 0;
    PzvRecordBuffer data = nullptr;
    const TzvRecordIterator it = [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
      seen.push_back(aRecord[0]);
      return TzvRecordIteratorResult::rirContinue;
    };
    if (aBackward)
      fEngine->IterateBackward(aTrans, ref, &data, it, nullptr, aFilter, false, false);
    else
      fEngine->Iterate(aTrans, ref, &data, it, nullptr, aFilter, false, false);
    EXPECT_EQ(ref, 0);
    return seen;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fMain;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvStaticRecordEngine> fEngine;
  uint32_t fLength = 0;
};

// Four slots per block: 1,000 data bytes in a block of 4,092 usable bytes.
constexpr int32_t kFourPerBlock = 1000;

TEST_F(StaticRecordTest, DataBlockAndSectionLayout) {
  Open(kFourPerBlock);
  ASSERT_EQ(fEngine->Geometry().RecsPerBlock, 4);
  const uint32_t first = fEngine->Geometry().FirstRecordOffset;
  const uint32_t slot = fEngine->Geometry().RecordLength;
  TzvTestTransaction t(fH.BM.get());
  EXPECT_EQ(Add(&t, 0x11), Ref(1, 1));
  EXPECT_EQ(Add(&t, 0x22), Ref(1, 2));
  EXPECT_EQ(Add(&t, 0x33), Ref(1, 3));
  fEngine->DeleteRecord(&t, Ref(1, 2));
  fEngine->DeleteRecord(&t, Ref(1, 1));
  const std::vector<uint8_t> b = fH.Block(fFile, &t, 1);
  EXPECT_EQ(zvBlockSignature(b.data()), zvMakeSignature("ZVDH"));
  EXPECT_EQ(U32(b, 4), 1u);
  EXPECT_EQ(U32(b, 16), 0u); // no next block
  EXPECT_EQ(U32(b, 20), 0u); // no previous block
  EXPECT_EQ(U32(b, 24), 0u); // end of the free-block chain
  EXPECT_EQ(U16(b, 28), 1);  // the slot freed last
  EXPECT_EQ(U16(b, 30), 1);
  EXPECT_EQ(b[32], 0x04); // only slot 3 in use, least significant bit first
  // The free slots chain 1 -> 2 -> 4 -> end.
  EXPECT_EQ(U32(b, first), 2u);
  EXPECT_EQ(U32(b, first + slot), 4u);
  EXPECT_EQ(U32(b, first + 3 * slot), 0u);
  EXPECT_EQ(b[first + 2 * slot], 0x33);
  EXPECT_EQ(U32(b, 4092), 5u); // the record descriptor's ID owns the block
  const std::vector<uint8_t> s = Section(&t);
  EXPECT_EQ(U32(s, 0), 1u);  // records
  EXPECT_EQ(U32(s, 4), 1u);  // first block
  EXPECT_EQ(U32(s, 8), 1u);  // last block
  EXPECT_EQ(U32(s, 12), 3u); // free slots
  EXPECT_EQ(U32(s, 16), 1u); // first block with a free slot
  t.Commit();
}

TEST_F(StaticRecordTest, FreedSlotsAndBlocksAreReusedMostRecentFirst) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 0; i < 12; ++i)
    Add(&t, static_cast<uint8_t>(i));
  // Blocks 1 to 3 are full: no free-block chain.
  EXPECT_EQ(U32(Section(&t), 16), 0u);
  EXPECT_EQ(U32(Section(&t), 12), 0u);
  fEngine->DeleteRecord(&t, Ref(2, 3));
  EXPECT_EQ(U32(Section(&t), 16), 2u);
  fEngine->DeleteRecord(&t, Ref(1, 4));
  // The block freed last heads the chain and the next insert takes exactly that slot.
  EXPECT_EQ(U32(Section(&t), 16), 1u);
  EXPECT_EQ(U32(fH.Block(fFile, &t, 1), 24), 2u);
  EXPECT_EQ(Add(&t, 0x40), Ref(1, 4));
  // Block 1 lost its last free slot and left the chain.
  EXPECT_EQ(U32(Section(&t), 16), 2u);
  EXPECT_EQ(U32(fH.Block(fFile, &t, 1), 24), 0u);
  EXPECT_EQ(Add(&t, 0x41), Ref(2, 3));
  EXPECT_EQ(U32(Section(&t), 16), 0u);
  EXPECT_EQ(U32(Section(&t), 12), 0u);
  // A full table grows by a new block at the end of the block chain.
  EXPECT_EQ(Add(&t, 0x42), Ref(4, 1));
  EXPECT_EQ(U32(fH.Block(fFile, &t, 3), 16), 4u);
  EXPECT_EQ(U32(fH.Block(fFile, &t, 4), 20), 3u);
  // Deleting everything keeps every block in the chain.
  for (TzvRefNr ref = 0;;) {
    fEngine->ReadNextRecord(&t, 0, ref, nullptr);
    if (ref == 0) break;
    fEngine->DeleteRecord(&t, ref);
  }
  uint32_t count = 99;
  fEngine->GetRecordCount(&t, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(U32(Section(&t), 4), 1u);
  EXPECT_EQ(U32(Section(&t), 8), 4u);
  EXPECT_EQ(U32(Section(&t), 12), 16u);
  EXPECT_TRUE(Walk(&t, false).empty());
  t.Commit();
}

// Adds of one transaction take the header and data block the last add took again the short way: where a second
// engine object of the same table changed the free chain in between (filled the block, freed a slot elsewhere, took
// the freed slot), the next add still follows the chain as the header holds it now. The slots given out are those a
// single engine gives out, and the counts and the records read back agree.
TEST_F(StaticRecordTest, AddsFollowTheFreeChainThatAnotherEngineObjectChangedInBetween) {
  Open(kFourPerBlock);
  std::unique_ptr<TzvStaticRecordEngine> other(static_cast<TzvStaticRecordEngine*>(
      TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr)));
  TzvTestTransaction t(fH.BM.get());
  const auto addBy = [&](TzvStaticRecordEngine* aEngine, uint8_t aFill) {
    std::vector<uint8_t> r = Rec(aFill);
    TzvRefNr ref = 0;
    aEngine->AddRecord(&t, ref, r.data());
    return ref;
  };
  TzvStaticRecordEngine* const ours = fEngine.get();
  struct TStep {
    TzvStaticRecordEngine* By;
    TzvRefNr Deleted; // deleted by the other engine before the add, 0: none
    TzvRefNr Expected;
  };
  const TStep steps[] = {
      {ours, 0, Ref(1, 1)},          {ours, 0, Ref(1, 2)},
      {other.get(), 0, Ref(1, 3)},   {other.get(), 0, Ref(1, 4)}, // block 1 full: the chain is empty
      {ours, 0, Ref(2, 1)},          {ours, 0, Ref(2, 2)},
      {ours, Ref(1, 2), Ref(1, 2)},  // block 1 heads the chain again
      {ours, 0, Ref(2, 3)},          {other.get(), Ref(2, 1), Ref(2, 1)},
      {ours, Ref(1, 3), Ref(1, 3)},  {ours, 0, Ref(2, 4)},
      {ours, 0, Ref(3, 1)},
  };
  std::map<TzvRefNr, uint8_t> model;
  uint8_t fill = 0x10;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Expected);
    if (step.Deleted != 0) {
      other->DeleteRecord(&t, step.Deleted);
      model.erase(step.Deleted);
    }
    ++fill;
    const TzvRefNr ref = addBy(step.By, fill);
    EXPECT_EQ(ref, step.Expected);
    model[ref] = fill;
  }
  for (const auto& [ref, expected] : model) {
    std::vector<uint8_t> r = Rec(0);
    fEngine->ReadRecord(&t, ref, r.data());
    EXPECT_EQ(r[0], expected) << ref;
  }
  uint32_t count = 0;
  fEngine->GetRecordCount(&t, count);
  EXPECT_EQ(count, model.size());
  // Three blocks of four slots, every record in place: three slots of block 3 are free, and only block 3 has some.
  EXPECT_EQ(U32(Section(&t), 12), 3u);
  EXPECT_EQ(U32(Section(&t), 16), 3u);
  t.Commit();
}

// Adds and deletes change the header section's counts in the changing transaction's own header image: another
// transaction and a snapshot read the committed counts until the commit, and a rolled-back change leaves them as
// they were. The same for a child table, whose section lives in its child header block.
class StaticRecordCountsTest : public StaticRecordTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StaticRecordCountsTest, HeaderCountsFollowTheTransactionThatChangesThem) {
  Open(kFourPerBlock, false, GetParam());
  // Two blocks of four slots: refs[0 .. 3] fill the first, refs[4] and refs[5] start the second.
  std::vector<TzvRefNr> refs;
  {
    TzvTestTransaction t(fH.BM.get());
    for (int i = 0; i < 6; ++i)
      refs.push_back(Add(&t, static_cast<uint8_t>(i)));
    t.Commit();
  }
  const auto count = [&](TzvBaseTransaction* aTrans) {
    uint32_t c = 99;
    fEngine->GetRecordCount(aTrans, c);
    return c;
  };
  TzvTestTransaction changer(fH.BM.get()), other(fH.BM.get()), snapshot(fH.BM.get(), true);
  EXPECT_EQ(count(&snapshot), 6u);
  fEngine->DeleteRecord(&changer, refs[1]);
  fEngine->DeleteRecord(&changer, refs[4]);
  // The first block, full until now, heads the free-block chain: its freed slot is taken again.
  EXPECT_EQ(Add(&changer, 0x50), refs[1]);
  EXPECT_EQ(count(&changer), 5u);
  EXPECT_EQ(count(&other), 6u);
  EXPECT_EQ(count(&snapshot), 6u);
  // The readers took no block for writing (a child table's header is found without writing block 0).
  EXPECT_EQ(other.btTransLevelsTail->tlBlockCount, 0);
  EXPECT_EQ(snapshot.btTransLevelsTail->tlBlockCount, 0);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&other, refs[4], nullptr); }), 0);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&changer, refs[4], nullptr); }), zvrcRecordDeleted);
  changer.Commit();
  EXPECT_EQ(count(&snapshot), 6u);
  EXPECT_EQ(count(&other), 5u);
  other.Commit();
  snapshot.Commit();
  {
    TzvTestTransaction undone(fH.BM.get());
    fEngine->DeleteRecord(&undone, refs[0]);
    fEngine->DeleteRecord(&undone, refs[2]);
    EXPECT_EQ(count(&undone), 3u);
    undone.Rollback();
  }
  EXPECT_EQ(count(nullptr), 5u);
  // The free slot count adds up: the second block's three free slots are taken, and only then does a new block
  // follow it.
  TzvTestTransaction last(fH.BM.get());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(refs[4] >> 32, Add(&last, static_cast<uint8_t>(0x60 + i)) >> 32);
  EXPECT_EQ(count(&last), 8u);
  const TzvRefNr grown = Add(&last, 0x70);
  EXPECT_EQ(grown >> 32, (refs[4] >> 32) + 1);
  EXPECT_EQ(grown & 0xFFFFFFFF, 1);
  last.Commit();
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordCountsTest, ::testing::Values(0, 7));

// Statements of a long transaction, each in a level of its own, update, delete and add records: inside such a level
// the data blocks and the header section are taken for declared changes, so the level keeps only the bytes a record's
// change writes (the slot, the block's fields and in-use bits, the section). Deletes that put a full block at the
// head of the free-block chain, deletes whose slot is taken again in the same statement, updates of records changed
// by an earlier statement, a failing statement (an update of a record it deleted), and a third level committed or
// rolled back inside: after each rolled-back level every block is as before it, after each committed one the records
// are the model's, and another transaction sees the committed images only. Debug builds also check at each level's
// end that no byte outside the declared ones changed. The parameter: a root table (0) or a child table's ID.
class StaticRecordLevelsTest : public StaticRecordTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StaticRecordLevelsTest, StatementLevelsOfUpdatesAndDeletesRestoreEveryByte) {
  Open(kFourPerBlock, true, GetParam());
  const uint32_t dataOffset = static_cast<uint32_t>(fDict.FieldsDescriptor()->FieldDescriptor(1)->Offset());
  const auto blocks = [&](TzvBaseTransaction* aTrans) {
    std::vector<std::vector<uint8_t>> images;
    const uint32_t used = fH.Header(fFile, aTrans, false)->GetUsedBlocks();
    for (uint32_t n = 0; n < used; ++n) images.push_back(fH.Block(fFile, aTrans, n));
    return images;
  };
  // The model: RefNr -> the byte every data byte of the record holds.
  std::map<TzvRefNr, uint8_t> model;
  const auto add = [&](TzvBaseTransaction* aTrans, uint8_t aFill) {
    const TzvRefNr ref = Add(aTrans, aFill);
    EXPECT_EQ(model.count(ref), 0u);
    model[ref] = aFill;
    return ref;
  };
  const auto update = [&](TzvBaseTransaction* aTrans, TzvRefNr aRef, uint8_t aFill) {
    std::vector<uint8_t> r = Rec(aFill), old = Rec(0);
    fEngine->UpdateRecord(aTrans, aRef, r.data(), old.data());
    EXPECT_EQ(old[dataOffset], model.at(aRef));
    model[aRef] = aFill;
  };
  const auto remove = [&](TzvBaseTransaction* aTrans, TzvRefNr aRef) {
    fEngine->DeleteRecord(aTrans, aRef);
    model.erase(aRef);
  };
  const auto check = [&](TzvBaseTransaction* aTrans) {
    for (const auto& [ref, fill] : model) {
      std::vector<uint8_t> r = Rec(0);
      fEngine->ReadRecord(aTrans, ref, r.data());
      ASSERT_EQ(r[dataOffset], fill) << ref;
      ASSERT_EQ(r[fLength - 1], fill) << ref;
    }
    uint32_t count = 0;
    fEngine->GetRecordCount(aTrans, count);
    ASSERT_EQ(count, model.size());
  };
  {
    TzvTestTransaction t(fH.BM.get());
    for (int i = 0; i < 24; ++i) add(&t, static_cast<uint8_t>(i + 1));
    t.Commit();
  }
  const std::vector<std::vector<uint8_t>> committed = blocks(nullptr);
  TzvTestTransaction trans(fH.BM.get());
  // The transaction's earlier statements, on its first level.
  update(&trans, model.begin()->first, 0x41);
  remove(&trans, std::next(model.begin(), 5)->first);
  std::mt19937 random(29);
  const auto any = [&] { return std::next(model.begin(), static_cast<long>(random() % model.size()))->first; };
  uint8_t fill = 0x80;
  for (int32_t statement = 0; statement < 42; ++statement) {
    SCOPED_TRACE(statement);
    // Records enough for every kind, added on the transaction's first level.
    while (model.size() < 12) add(&trans, ++fill);
    const std::vector<std::vector<uint8_t>> before = blocks(&trans);
    const std::map<TzvRefNr, uint8_t> modelBefore = model;
    const int kind = statement % 7;
    trans.StartNested(false);
    bool failed = false;
    switch (kind) {
    case 0: // updates only
      for (int r = 0; r < 1 + statement % 3; ++r) update(&trans, any(), ++fill);
      break;
    case 1: { // the slots of one full block, freed one by one (the block joins the free-block chain first)
      const TzvRefNr block = any() >> 32;
      for (auto it = model.lower_bound(block << 32); it != model.end() && (it->first >> 32) == block;)
        remove(&trans, (it++)->first);
      break;
    }
    case 2: { // a delete whose slot is taken again in the same statement, then an update of the new record
      remove(&trans, any());
      const TzvRefNr added = add(&trans, ++fill);
      update(&trans, added, ++fill);
      break;
    }
    case 3: { // a failing statement: it deletes a record and then updates it
      const TzvRefNr ref = any();
      remove(&trans, ref);
      update(&trans, any(), ++fill);
      std::vector<uint8_t> r = Rec(++fill);
      EXPECT_EQ(zvseCodeOf([&] { fEngine->UpdateRecord(&trans, ref, r.data(), nullptr); }), zvrcRecordDeleted);
      failed = true;
      break;
    }
    case 4: { // a third level inside, committed on odd statements, rolled back on even ones
      update(&trans, any(), ++fill);
      const std::map<TzvRefNr, uint8_t> inner = model;
      trans.StartNested(false);
      remove(&trans, any());
      update(&trans, any(), ++fill);
      add(&trans, ++fill);
      if (statement % 2 == 1) {
        trans.Commit();
      } else {
        trans.Rollback();
        model = inner;
      }
      break;
    }
    default: // deletes and adds
      for (int r = 0; r < 2; ++r) remove(&trans, any());
      for (int r = 0; r < 3; ++r) add(&trans, ++fill);
      break;
    }
    if (failed || statement % 3 == 0) {
      trans.Rollback();
      model = modelBefore;
      ASSERT_EQ(before, blocks(&trans));
    } else {
      trans.Commit();
    }
    ASSERT_NO_FATAL_FAILURE(check(&trans));
    // Another transaction sees the committed images only.
    TzvTestTransaction other(fH.BM.get());
    EXPECT_EQ(committed, blocks(&other));
    other.Rollback();
  }
  trans.Commit();
  TzvTestTransaction after(fH.BM.get());
  ASSERT_NO_FATAL_FAILURE(check(&after));
  after.Commit();
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordLevelsTest, ::testing::Values(0, 7));

// Deletions on a transaction's first level follow one another with statement levels between them that change the
// header as well (an add and a delete committed into the first level, deletes rolled back), and with another engine
// object of the same table deleting on the same level: each deletion counts its record and slot into the header the
// transaction holds at that moment. After every step the count, the free slots of a root table's section (with the
// records, the slots of the blocks made so far) and the records are the model's; the slots freed are then taken
// again before a block is added, the next transaction's deletions by the same engine objects count into its own
// header, and a committed table and a new engine object read the same. The parameter: a root table (0) or a child
// table's ID.
class StaticRecordDeleteRunTest : public StaticRecordTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StaticRecordDeleteRunTest, EachDeletionCountsIntoTheHeaderItsLevelHoldsNow) {
  Open(kFourPerBlock, false, GetParam());
  std::vector<TzvRefNr> refs;
  {
    TzvTestTransaction t(fH.BM.get());
    for (int i = 0; i < 24; ++i) refs.push_back(Add(&t, static_cast<uint8_t>(i + 1)));
    t.Commit();
  }
  std::unique_ptr<TzvStaticRecordEngine> second(
      static_cast<TzvStaticRecordEngine*>(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr)));
  std::map<TzvRefNr, uint8_t> model;
  for (int i = 0; i < 24; ++i) model[refs[static_cast<size_t>(i)]] = static_cast<uint8_t>(i + 1);
  uint32_t slots = 24;
  const auto field = [&](const std::vector<uint8_t>& aSection, size_t aAt) {
    uint32_t v;
    std::memcpy(&v, aSection.data() + aAt, sizeof(v));
    return v;
  };
  const auto check = [&](TzvBaseTransaction* aTrans, TzvStaticRecordEngine& aEngine) {
    uint32_t count = 0;
    aEngine.GetRecordCount(aTrans, count);
    ASSERT_EQ(count, model.size());
    // A root table's section lies in block 0 (a child table's in its own header block).
    if (GetParam() == 0) {
      const std::vector<uint8_t> section = Section(aTrans);
      ASSERT_EQ(field(section, 0), model.size());
      ASSERT_EQ(field(section, 12), slots - model.size());
    }
    for (const auto& [ref, fill] : model) {
      std::vector<uint8_t> r = Rec(0);
      aEngine.ReadRecord(aTrans, ref, r.data());
      ASSERT_EQ(r[fLength - 1], fill) << ref;
    }
  };
  const auto remove = [&](TzvBaseTransaction* aTrans, TzvStaticRecordEngine& aEngine, size_t aRef) {
    aEngine.DeleteRecord(aTrans, refs[aRef]);
    model.erase(refs[aRef]);
  };
  TzvTestTransaction trans(fH.BM.get());
  struct TStep {
    const char* What;
    std::function<void()> Run;
  };
  const std::vector<TStep> steps = {
      {"first-level deletes", [&] {
         remove(&trans, *fEngine, 0);
         remove(&trans, *fEngine, 5);
       }},
      {"a committed level that adds and deletes", [&] {
         trans.StartNested(false);
         const TzvRefNr added = Add(&trans, 0x61);
         model[added] = 0x61;
         remove(&trans, *fEngine, 9);
         trans.Commit();
       }},
      {"a first-level delete after it", [&] { remove(&trans, *fEngine, 10); }},
      {"a rolled-back level of deletes, then a first-level delete", [&] {
         const std::map<TzvRefNr, uint8_t> before = model;
         trans.StartNested(false);
         remove(&trans, *fEngine, 11);
         remove(&trans, *fEngine, 12);
         trans.Rollback();
         model = before;
         remove(&trans, *fEngine, 13);
       }},
      {"deletes of two engine objects in turn", [&] {
         remove(&trans, *second, 14);
         remove(&trans, *fEngine, 15);
         remove(&trans, *second, 16);
       }},
      {"a level inside a level, both committed, then a first-level delete", [&] {
         trans.StartNested(false);
         remove(&trans, *fEngine, 17);
         trans.StartNested(false);
         remove(&trans, *fEngine, 18);
         trans.Commit();
         trans.Commit();
         remove(&trans, *fEngine, 19);
       }},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    step.Run();
    ASSERT_NO_FATAL_FAILURE(check(&trans, *fEngine));
    ASSERT_NO_FATAL_FAILURE(check(&trans, *second));
  }
  // The freed slots are taken again, every one before a block is added.
  const size_t freed = slots - model.size();
  for (size_t i = 0; i < freed; ++i) {
    const TzvRefNr ref = Add(&trans, static_cast<uint8_t>(0x70 + i));
    ASSERT_LE(ref >> 32, refs.back() >> 32) << i;
    model[ref] = static_cast<uint8_t>(0x70 + i);
  }
  ASSERT_NO_FATAL_FAILURE(check(&trans, *fEngine));
  const TzvRefNr grown = Add(&trans, 0x7F);
  EXPECT_GT(grown >> 32, refs.back() >> 32);
  model[grown] = 0x7F;
  slots += 4;
  ASSERT_NO_FATAL_FAILURE(check(&trans, *fEngine));
  trans.Commit();
  // The next transaction's deletions, by the same engine objects, count into its own copy of the header.
  {
    TzvTestTransaction next(fH.BM.get());
    remove(&next, *fEngine, 20);
    remove(&next, *second, 21);
    remove(&next, *fEngine, 22);
    ASSERT_NO_FATAL_FAILURE(check(&next, *fEngine));
    next.Commit();
  }
  TzvTestTransaction after(fH.BM.get());
  std::unique_ptr<TzvStaticRecordEngine> reopened(
      static_cast<TzvStaticRecordEngine*>(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr)));
  ASSERT_NO_FATAL_FAILURE(check(&after, *reopened));
  after.Commit();
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordDeleteRunTest, ::testing::Values(0, 7));

// Next and prior find every used slot of blocks with hundreds of slots, wherever the used ones lie: on both sides of
// a byte of the in-use bitmap, at a block's first and last slot, after a long run of free slots and past a block
// whose slots are all free; from every slot, used or free, and from either end. The ends of the chain are read in the
// reader's own view: another transaction and a snapshot meet the committed last record while the changer meets the
// block it added. The same for a child table, whose chain ends live in its child header block.
class StaticRecordNeighbourTest : public StaticRecordTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StaticRecordNeighbourTest, NextAndPriorMeetEveryUsedSlotOfSparseBlocks) {
  Open(1, false, GetParam());
  // Three full blocks and the start of a fourth, in chain order.
  std::vector<TzvRefNr> refs;
  size_t blocks = 0;
  {
    TzvTestTransaction t(fH.BM.get());
    while (blocks < 4) {
      const TzvRefNr ref = Add(&t, static_cast<uint8_t>(refs.size() % 251));
      if (refs.empty() || (ref >> 32) != (refs.back() >> 32)) ++blocks;
      refs.push_back(ref);
    }
    for (int i = 0; i < 20; ++i)
      refs.push_back(Add(&t, static_cast<uint8_t>(refs.size() % 251)));
    t.Commit();
  }
  const size_t perBlock = static_cast<size_t>(
      std::count_if(refs.begin(), refs.end(), [&](TzvRefNr aRef) { return (aRef >> 32) == (refs.front() >> 32); }));
  ASSERT_GT(perBlock, 100u);
  ASSERT_EQ(refs.size(), 3 * perBlock + 21);
  // Kept: a sparse pattern in the first block (its first and last slot among them), nothing in the second, the last
  // slot alone in the third (after a run of hundreds of free slots), the fourth as it is.
  std::vector<bool> kept(refs.size(), false);
  for (size_t i = 0; i < refs.size(); ++i) {
    const size_t block = i / perBlock, slot = i % perBlock;
    if (block == 0) kept[i] = slot == 0 || slot == perBlock - 1 || slot % 8 == 7 || slot % 13 == 0 || slot == 9;
    if (block == 2) kept[i] = slot == perBlock - 1;
    if (block == 3) kept[i] = true;
  }
  {
    TzvTestTransaction t(fH.BM.get());
    for (size_t i = 0; i < refs.size(); ++i)
      if (!kept[i]) fEngine->DeleteRecord(&t, refs[i]);
    t.Commit();
  }
  const auto liveFrom = [&](size_t aAt, bool aBackward) -> TzvRefNr {
    for (size_t i = aAt; i < refs.size(); aBackward ? --i : ++i)
      if (kept[i]) return refs[i];
    return 0;
  };
  const TzvRefNr last = liveFrom(refs.size() - 1, true);
  const auto step = [&](TzvBaseTransaction* aTrans, TzvRefNr aFrom, bool aBackward) {
    TzvRefNr ref = 7;
    std::vector<uint8_t> r = Rec(0xEE);
    if (aBackward)
      fEngine->ReadPrevRecord(aTrans, aFrom, ref, r.data());
    else
      fEngine->ReadNextRecord(aTrans, aFrom, ref, r.data());
    const auto at = std::find(refs.begin(), refs.end(), ref);
    if (at != refs.end()) {
      EXPECT_EQ(r[0], static_cast<size_t>(at - refs.begin()) % 251) << "the record named is read";
    }
    return ref;
  };
  TzvTestTransaction reader(fH.BM.get());
  for (TzvBaseTransaction* trans :
       {static_cast<TzvBaseTransaction*>(&reader), static_cast<TzvBaseTransaction*>(nullptr)}) {
    SCOPED_TRACE(trans == nullptr ? "outside a transaction" : "in a transaction");
    EXPECT_EQ(step(trans, 0, false), liveFrom(0, false));
    EXPECT_EQ(step(trans, 0, true), last);
    for (size_t i = 0; i < refs.size(); ++i) {
      ASSERT_EQ(step(trans, refs[i], false), liveFrom(i + 1, false)) << i;
      ASSERT_EQ(step(trans, refs[i], true), i == 0 ? 0 : liveFrom(i - 1, true)) << i;
    }
  }
  // Each record at once: the kept ones in chain order with their own bytes and RefNr; a false answer stops.
  for (TzvBaseTransaction* trans :
       {static_cast<TzvBaseTransaction*>(&reader), static_cast<TzvBaseTransaction*>(nullptr)}) {
    SCOPED_TRACE(trans == nullptr ? "each, outside a transaction" : "each, in a transaction");
    std::vector<TzvRefNr> met, expected;
    for (size_t i = 0; i < refs.size(); ++i)
      if (kept[i]) expected.push_back(refs[i]);
    std::vector<uint8_t> r = Rec(0xEE);
    fEngine->ReadEachRecord(trans, r.data(), [&](TzvRefNr aRef) {
      const auto at = std::find(refs.begin(), refs.end(), aRef);
      EXPECT_TRUE(at != refs.end() && r[0] == static_cast<size_t>(at - refs.begin()) % 251) << aRef;
      met.push_back(aRef);
      return true;
    });
    EXPECT_EQ(met, expected);
    met.clear();
    fEngine->ReadEachRecord(trans, r.data(), [&](TzvRefNr aRef) {
      met.push_back(aRef);
      return met.size() < 3;
    });
    EXPECT_EQ(met, std::vector<TzvRefNr>(expected.begin(), expected.begin() + 3));
  }
  // Walks, which find the used slots a bitmap word at a time: from either end, and after every slot (used or free)
  // in both directions, each meets exactly the kept records beyond it in chain order with their own bytes.
  const auto walk = [&](TzvBaseTransaction* aTrans, TzvRefNr aFrom, bool aBackward, bool aOwnBytes = true) {
    std::vector<TzvRefNr> met;
    TzvRefNr ref = aFrom;
    const TzvRecordIterator each = [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
      const auto at = std::find(refs.begin(), refs.end(), aRef);
      if (aOwnBytes) {
        EXPECT_TRUE(at != refs.end() && aRecord[0] == static_cast<size_t>(at - refs.begin()) % 251) << aRef;
      }
      met.push_back(aRef);
      return TzvRecordIteratorResult::rirContinue;
    };
    if (aBackward)
      fEngine->IterateBackward(aTrans, ref, nullptr, each, nullptr, nullptr, aFrom != 0, false);
    else
      fEngine->Iterate(aTrans, ref, nullptr, each, nullptr, nullptr, aFrom != 0, false);
    return met;
  };
  std::vector<TzvRefNr> forward;
  for (size_t i = 0; i < refs.size(); ++i)
    if (kept[i]) forward.push_back(refs[i]);
  const std::vector<TzvRefNr> backward(forward.rbegin(), forward.rend());
  for (TzvBaseTransaction* trans :
       {static_cast<TzvBaseTransaction*>(&reader), static_cast<TzvBaseTransaction*>(nullptr)}) {
    SCOPED_TRACE(trans == nullptr ? "walks, outside a transaction" : "walks, in a transaction");
    EXPECT_EQ(walk(trans, 0, false), forward);
    EXPECT_EQ(walk(trans, 0, true), backward);
    size_t before = 0; // kept records up to and including refs[i]
    for (size_t i = 0; i < refs.size(); ++i) {
      if (kept[i]) ++before;
      ASSERT_EQ(walk(trans, refs[i], false), std::vector<TzvRefNr>(forward.begin() + before, forward.end())) << i;
      const size_t after = forward.size() - before + (kept[i] ? 1 : 0);
      ASSERT_EQ(walk(trans, refs[i], true), std::vector<TzvRefNr>(backward.begin() + after, backward.end())) << i;
    }
  }
  reader.Commit();

  // A changer fills every free slot and starts a fifth block: only it meets the new last record.
  TzvTestTransaction changer(fH.BM.get()), other(fH.BM.get()), snapshot(fH.BM.get(), true);
  EXPECT_EQ(step(&snapshot, 0, true), last);
  const auto known = [&](TzvRefNr aRef) {
    return std::any_of(refs.begin(), refs.end(), [&](TzvRefNr aOld) { return (aOld >> 32) == (aRef >> 32); });
  };
  TzvRefNr added = 0;
  while (added == 0 || known(added))
    added = Add(&changer, 0x42);
  EXPECT_EQ(step(&changer, 0, true), added);
  EXPECT_EQ(step(&other, 0, true), last);
  EXPECT_EQ(step(&snapshot, 0, true), last);
  // The changer's walk meets its own additions in the slots that were free; the others' walks the committed records.
  EXPECT_EQ(walk(&other, 0, false), forward);
  EXPECT_EQ(walk(&snapshot, 0, true), backward);
  const std::vector<TzvRefNr> changed = walk(&changer, 0, false, false);
  EXPECT_GT(changed.size(), forward.size() + 2 * perBlock);
  EXPECT_EQ(changed.back(), added);
  EXPECT_EQ(step(&other, last, false), 0);
  changer.Commit();
  EXPECT_EQ(step(&other, 0, true), added);
  EXPECT_EQ(step(&snapshot, 0, true), last);
  EXPECT_EQ(other.btTransLevelsTail->tlBlockCount, 0);
  other.Commit();
  snapshot.Commit();
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordNeighbourTest, ::testing::Values(0, 7));

// A run of additions that keeps its blocks held places every record where AddRecord would: first the freed slots
// of the free-block chain (most recent first), then new blocks at the end of the chain; the blocks it leaves are
// the same bytes, each record reads back by its RefNr, a record added by AddRecord after the run goes where it
// would have, and a rolled-back run leaves the committed file as it was. A child table (whose header is not its own
// header block) adds the plain way.
class StaticRecordAppendRunTest : public StaticRecordTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StaticRecordAppendRunTest, RecordsGoWhereAddRecordPutsThemAndTheBlocksAreTheSame) {
  Open(kFourPerBlock, false, GetParam());
  // Three full blocks of four; then the second slot of the first, the last and first of the third and the second of
  // the second block are freed, in this order.
  std::vector<TzvRefNr> stored;
  {
    TzvTestTransaction t(fH.BM.get());
    for (int i = 0; i < 12; ++i) stored.push_back(Add(&t, static_cast<uint8_t>(i)));
    for (const size_t i : {1, 11, 8, 5}) fEngine->DeleteRecord(&t, stored[i]);
    t.Commit();
  }
  constexpr int kAdded = 21;
  struct TState {
    std::vector<TzvRefNr> Refs;
    std::vector<std::vector<uint8_t>> Blocks;
  };
  const auto state = [&](TzvBaseTransaction* aTrans, std::vector<TzvRefNr> aRefs) {
    TState st{std::move(aRefs), {}};
    uint32_t last = 0;
    for (const TzvRefNr ref : st.Refs) last = std::max(last, static_cast<uint32_t>(uint64_t(ref) >> 32));
    // The blocks without the LSN of the transaction that wrote them.
    for (uint32_t n = 0; n <= last; ++n) {
      st.Blocks.push_back(fH.Block(fFile, aTrans, n));
      zvSetBlockLSN(st.Blocks.back().data(), 0);
    }
    return st;
  };
  const auto addAll = [&](TzvBaseTransaction* aTrans, bool aRun) {
    std::vector<TzvRefNr> refs;
    {
      std::unique_ptr<TzvRecordAppendRun> run = aRun ? fEngine->StartAppendRun(aTrans) : nullptr;
      for (int i = 0; i < kAdded; ++i) {
        std::vector<uint8_t> r = Rec(static_cast<uint8_t>(0x80 + i));
        TzvRefNr ref = 0;
        if (aRun)
          run->Add(ref, r.data());
        else
          fEngine->AddRecord(aTrans, ref, r.data());
        refs.push_back(ref);
      }
    }
    // One more after the run has let its blocks go.
    refs.push_back(Add(aTrans, 0x7F));
    return refs;
  };
  TState plain;
  {
    TzvTestTransaction t(fH.BM.get());
    plain = state(&t, addAll(&t, false));
    t.Rollback();
  }
  // The four freed slots first, the most recently freed block first.
  ASSERT_EQ(plain.Refs.size(), size_t{kAdded + 1});
  EXPECT_EQ(plain.Refs[0], stored[5]);
  EXPECT_EQ(plain.Refs[1], stored[8]);
  EXPECT_EQ(plain.Refs[2], stored[11]);
  EXPECT_EQ(plain.Refs[3], stored[1]);
  {
    TzvTestTransaction t(fH.BM.get());
    const TState ran = state(&t, addAll(&t, true));
    EXPECT_EQ(ran.Refs, plain.Refs);
    ASSERT_EQ(ran.Blocks.size(), plain.Blocks.size());
    for (size_t n = 0; n < ran.Blocks.size(); ++n) EXPECT_EQ(ran.Blocks[n], plain.Blocks[n]) << "block " << n;
    t.Rollback();
  }
  // Rolled back: the committed twelve less four.
  {
    TzvTestTransaction t(fH.BM.get());
    uint32_t count = 0;
    fEngine->GetRecordCount(&t, count);
    EXPECT_EQ(count, 8u);
    const TzvRefNr ref = Add(&t, 0x55);
    EXPECT_EQ(ref, stored[5]);
    t.Rollback();
  }
  {
    TzvTestTransaction t(fH.BM.get());
    EXPECT_EQ(addAll(&t, true), plain.Refs);
    t.Commit();
  }
  TzvTestTransaction t(fH.BM.get());
  uint32_t count = 0;
  fEngine->GetRecordCount(&t, count);
  EXPECT_EQ(count, uint32_t{8 + kAdded + 1});
  for (int i = 0; i < kAdded; ++i) {
    std::vector<uint8_t> r(fLength);
    fEngine->ReadRecord(&t, plain.Refs[static_cast<size_t>(i)], r.data());
    EXPECT_EQ(r, Rec(static_cast<uint8_t>(0x80 + i))) << i;
  }
  std::vector<int> walked = Walk(&t, false);
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked.size(), size_t{8 + kAdded + 1});
  t.Commit();
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordAppendRunTest, ::testing::Values(0, 7));

// Deleting every record a block at a time leaves every block, the header section and the free chains exactly as
// deleting record by record in record order does (so the next additions take the same slots), for tables of full,
// partly used and empty blocks in any order; a deadline passed meanwhile is met. A child table (its section in a
// child header block) is left to record by record.
class StaticRecordDeleteAllTest : public StaticRecordTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StaticRecordDeleteAllTest, EveryBlockEndsAsDeletingRecordByRecordLeavesIt) {
  Open(kFourPerBlock, false, GetParam());
  struct TCase {
    const char* Name;
    int Records;               // added first, four to a block
    std::vector<size_t> Freed; // then deleted, in this order (indices of the added records)
  };
  const TCase cases[] = {
      {"no block", 0, {}},
      {"one record", 1, {}},
      {"one full block", 4, {}},
      {"holes and an empty block between full ones", 16, {5, 4, 6, 7, 1, 10, 15}},
      {"the last block emptied", 10, {8, 9}},
      {"only the last record left", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  const auto state = [&](TzvBaseTransaction* aTrans) {
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t n = 0; n < fFile->fiTransUsedBlocks; ++n) {
      blocks.push_back(fH.Block(fFile, aTrans, n));
      zvSetBlockLSN(blocks.back().data(), 0);
    }
    return blocks;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      TzvTestTransaction t(fH.BM.get());
      for (TzvRefNr ref = 0;;) {
        fEngine->ReadNextRecord(&t, 0, ref, nullptr);
        if (ref == 0) break;
        fEngine->DeleteRecord(&t, ref);
      }
      std::vector<TzvRefNr> added;
      for (int i = 0; i < c.Records; ++i) added.push_back(Add(&t, static_cast<uint8_t>(0x10 + i)));
      for (const size_t i : c.Freed) fEngine->DeleteRecord(&t, added[i]);
      t.Commit();
    }
    std::vector<std::vector<uint8_t>> byRecord;
    std::vector<TzvRefNr> nextByRecord;
    {
      TzvTestTransaction t(fH.BM.get());
      TzvRefNr from = 0;
      for (;;) {
        TzvRefNr ref = 0;
        fEngine->ReadNextRecord(&t, from, ref, nullptr);
        if (ref == 0) break;
        fEngine->DeleteRecord(&t, ref);
        from = ref;
      }
      byRecord = state(&t);
      for (int i = 0; i < 6; ++i) nextByRecord.push_back(Add(&t, static_cast<uint8_t>(0x60 + i)));
      t.Rollback();
    }
    TzvTestTransaction t(fH.BM.get());
    if (GetParam() != 0) {
      EXPECT_FALSE(fEngine->DeleteAllRecords(&t));
      uint32_t count = 0;
      fEngine->GetRecordCount(&t, count);
      EXPECT_EQ(count, uint32_t(c.Records - c.Freed.size())) << "a refused deletion changed the table";
      t.Rollback();
      continue;
    }
    ASSERT_TRUE(fEngine->DeleteAllRecords(&t));
    const std::vector<std::vector<uint8_t>> atOnce = state(&t);
    ASSERT_EQ(atOnce.size(), byRecord.size());
    for (size_t n = 0; n < atOnce.size(); ++n) EXPECT_EQ(atOnce[n], byRecord[n]) << "block " << n;
    uint32_t count = 99;
    fEngine->GetRecordCount(&t, count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Walk(&t, false).empty());
    std::vector<TzvRefNr> next;
    for (int i = 0; i < 6; ++i) next.push_back(Add(&t, static_cast<uint8_t>(0x60 + i)));
    EXPECT_EQ(next, nextByRecord);
    t.Commit();
  }
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordDeleteAllTest, ::testing::Values(0, 7));

// (child table ID or 0, case): each case on a fresh table, whose records fill the blocks in chain order.
class StaticRecordOverwriteTest : public StaticRecordTest,
                                  public ::testing::WithParamInterface<std::tuple<int32_t, int32_t>> {};

// The one record of a table, where it lies in the first block, is overwritten in its slot; any other table (no
// record, several, the one record in a later block, a child table's section) is refused and left as it was.
TEST_P(StaticRecordOverwriteTest, OnlyASoleRecordInTheFirstBlockIsOverwritten) {
  const auto [child, which] = GetParam();
  Open(kFourPerBlock, false, child);
  struct TCase {
    const char* Name;
    int Records;               // added first, four to a block
    std::vector<size_t> Freed; // then deleted (indices of the added records)
    bool Overwrites;           // in a root table
  };
  const TCase cases[] = {
      {"no record", 0, {}, false},
      {"one record", 1, {}, true},
      {"two records", 2, {}, false},
      {"one left in the first block", 6, {1, 2, 3, 4, 5}, true},
      {"one left in a later block", 6, {0, 1, 2, 3, 4}, false},
  };
  const TCase& c = cases[which];
  SCOPED_TRACE(c.Name);
  std::vector<TzvRefNr> kept;
  {
    TzvTestTransaction t(fH.BM.get());
    std::vector<TzvRefNr> added;
    for (int i = 0; i < c.Records; ++i) added.push_back(Add(&t, static_cast<uint8_t>(0x10 + i)));
    for (const size_t i : c.Freed) fEngine->DeleteRecord(&t, added[i]);
    for (size_t i = 0; i < added.size(); ++i)
      if (std::find(c.Freed.begin(), c.Freed.end(), i) == c.Freed.end()) kept.push_back(added[i]);
    t.Commit();
  }
  TzvTestTransaction t(fH.BM.get());
  const std::vector<int> before = Walk(&t, false);
  const std::vector<uint8_t> sectionBefore = Section(&t);
  const std::vector<uint8_t> record = Rec(0x77);
  const bool overwrites = c.Overwrites && child == 0;
  // The replaced record comes back as a read of it gives it; a refused overwrite leaves the buffer alone.
  const size_t length = static_cast<size_t>(fEngine->RecordLength());
  std::vector<uint8_t> replaced(length + 4, 0xEE), wasRead(length + 4, 0xEE);
  if (overwrites) fEngine->ReadRecord(&t, kept[0], wasRead.data());
  EXPECT_EQ(fEngine->OverwriteSoleRecord(&t, record.data(), nullptr, replaced.data()), overwrites);
  EXPECT_EQ(replaced, wasRead);
  uint32_t count = 0;
  fEngine->GetRecordCount(&t, count);
  EXPECT_EQ(count, uint32_t(kept.size()));
  if (!overwrites) {
    EXPECT_EQ(Walk(&t, false), before) << "a refused overwrite changed the records";
    t.Rollback();
    return;
  }
  EXPECT_EQ(Section(&t), sectionBefore) << "the header's counts and chains changed";
  EXPECT_EQ(Walk(&t, false), std::vector<int>{0x77});
  std::vector<uint8_t> read(fLength + 4);
  fEngine->ReadRecord(&t, kept[0], read.data());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), read.begin())) << "the record is not in its slot";
  t.Commit();
  TzvTestTransaction after(fH.BM.get());
  EXPECT_EQ(Walk(&after, false), std::vector<int>{0x77}) << "the overwrite did not commit";
  after.Rollback();
}

INSTANTIATE_TEST_SUITE_P(RootAndChildTable, StaticRecordOverwriteTest,
                         ::testing::Combine(::testing::Values(0, 7), ::testing::Range(0, 5)));

// A read for a delete leaves the record's data block held for writing; the delete of that record uses it, a delete
// of a record in another block fetches its own block and lets the held one go, and a read of a deleted record raises
// with the block held for its caller to let go. Counts, chains and walks come out as DeleteRecord leaves them, and
// nothing stays held: the transaction commits and the next one reads the same records.
TEST_F(StaticRecordTest, AReadForADeleteHoldsTheDataBlockForThatDeleteOnly) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 0; i < 12; ++i)
    Add(&t, static_cast<uint8_t>(i));
  TzvBlockGuard held;
  std::vector<uint8_t> out = Rec(0xEE);
  fEngine->ReadRecordToChange(&t, Ref(1, 2), out.data(), held);
  ASSERT_NE(held.Block, nullptr);
  EXPECT_EQ(zvBlockThisBlock(held.Block), 1u);
  EXPECT_EQ(out, Rec(1));
  fEngine->DeleteRecordHeld(&t, Ref(1, 2), held);
  EXPECT_EQ(held.Block, nullptr);
  // Held for block 2, deleting in block 3.
  fEngine->ReadRecordToChange(&t, Ref(2, 1), out.data(), held);
  EXPECT_EQ(out, Rec(4));
  fEngine->DeleteRecordHeld(&t, Ref(3, 4), held);
  EXPECT_EQ(held.Block, nullptr);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecordToChange(&t, Ref(1, 2), out.data(), held); }), zvrcRecordDeleted);
  held.Release();
  EXPECT_EQ(zvseCodeOf([&] { fEngine->DeleteRecordHeld(&t, Ref(1, 2), held); }), zvrcRecordDeleted);
  EXPECT_EQ(held.Block, nullptr);
  const std::vector<int> left = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(Walk(&t, false), left);
  const std::vector<uint8_t> s = Section(&t);
  EXPECT_EQ(U32(s, 0), 10u); // records
  EXPECT_EQ(U32(s, 12), 2u); // free slots
  EXPECT_EQ(U32(s, 16), 3u); // the block freed last heads the free-block chain
  EXPECT_EQ(U32(fH.Block(fFile, &t, 3), 24), 1u);
  t.Commit();
  TzvTestTransaction next(fH.BM.get());
  EXPECT_EQ(Walk(&next, false), left);
  // Deleted where the read's block was held, the slots are taken again most recent first.
  EXPECT_EQ(Add(&next, 0x40), Ref(3, 4));
  EXPECT_EQ(Add(&next, 0x41), Ref(1, 2));
  next.Commit();
}

// The block a read for a change holds vouches for the block number of a reference in it, never for its slot: a delete
// or an update of a slot outside the block (none, past the last, far past it) is refused as an invalid reference
// whatever the read held, the held block is let go, and the records, counts and chains stay as they were.
TEST_F(StaticRecordTest, ADeleteOfASlotOutsideTheHeldBlockIsRefused) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 0; i < 6; ++i)
    Add(&t, static_cast<uint8_t>(i));
  const std::vector<uint8_t> before = Section(&t);
  const std::vector<uint8_t> blockBefore = fH.Block(fFile, &t, 1);
  std::vector<uint8_t> out = Rec(0xEE);
  for (const bool update : {false, true})
    for (const uint32_t slot : {0u, 5u, 0x10000u}) {
      SCOPED_TRACE(std::string(update ? "update " : "delete ") + std::to_string(slot));
      TzvBlockGuard held;
      fEngine->ReadRecordToChange(&t, Ref(1, 2), out.data(), held);
      ASSERT_NE(held.Block, nullptr);
      std::vector<uint8_t> r = Rec(0x77), old = Rec(0xEE);
      const auto change = [&] {
        if (update)
          fEngine->UpdateRecordHeld(&t, Ref(1, slot), r.data(), old.data(), held);
        else
          fEngine->DeleteRecordHeld(&t, Ref(1, slot), held);
      };
      EXPECT_EQ(zvseCodeOf(change), zvrcInvalidRecordReference);
      EXPECT_EQ(held.Block, nullptr);
      EXPECT_EQ(old, Rec(0xEE));
    }
  EXPECT_EQ(fH.Block(fFile, &t, 1), blockBefore);
  EXPECT_EQ(Walk(&t, false), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Section(&t), before);
  // The held block still serves the delete of a record of its own.
  TzvBlockGuard held;
  fEngine->ReadRecordToChange(&t, Ref(1, 4), out.data(), held);
  fEngine->DeleteRecordHeld(&t, Ref(1, 4), held);
  EXPECT_EQ(U32(Section(&t), 0), 5u);
  t.Commit();
  TzvTestTransaction next(fH.BM.get());
  EXPECT_EQ(Walk(&next, false), (std::vector<int>{0, 1, 2, 4, 5}));
  next.Commit();
}

// A read for a change leaves the record's data block held for writing; an update of that record changes it in the
// held image, an update of a record in another block (or with nothing held) fetches its own block, and the held one is
// let go either way, also when the record turns out deleted. Every update gives back the record as it was, moves the
// write stamp (a memo read before must not confirm the record after its change), and commits: the next transaction
// reads the new records where they were and the others as they were.
TEST_F(StaticRecordTest, AnUpdateTakesTheDataBlockItsReadHeldAndLetsItGo) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 0; i < 12; ++i)
    Add(&t, static_cast<uint8_t>(i));
  struct Case {
    const char* what;
    TzvRefNr read;   // read for a change first (0: nothing held)
    TzvRefNr update; // then updated
    uint8_t was, fill;
  };
  const Case cases[] = {
      {"held and used", Ref(1, 2), Ref(1, 2), 1, 0x51},
      {"another record of the held block", Ref(2, 1), Ref(2, 3), 6, 0x52},
      {"held for another block", Ref(2, 1), Ref(3, 4), 11, 0x53},
      {"nothing held", 0, Ref(1, 4), 3, 0x54},
      {"held and used again", Ref(1, 2), Ref(1, 2), 0x51, 0x55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TzvBlockGuard held;
    std::vector<uint8_t> out = Rec(0xEE);
    if (c.read != 0) {
      fEngine->ReadRecordToChange(&t, c.read, out.data(), held);
      ASSERT_NE(held.Block, nullptr);
    }
    const uint64_t stamp = fEngine->WriteStamp();
    std::vector<uint8_t> r = Rec(c.fill), old = Rec(0xEE);
    fEngine->UpdateRecordHeld(&t, c.update, r.data(), old.data(), held);
    EXPECT_EQ(held.Block, nullptr);
    EXPECT_EQ(old, Rec(c.was)) << "the record as it was";
    EXPECT_NE(fEngine->WriteStamp(), stamp) << "a change that leaves the write stamp";
    fEngine->ReadRecord(&t, c.update, out.data());
    EXPECT_EQ(out, Rec(c.fill));
  }
  // A deleted record raises; the held block goes all the same.
  fEngine->DeleteRecord(&t, Ref(1, 3));
  TzvBlockGuard held;
  std::vector<uint8_t> out = Rec(0xEE), r = Rec(0x60);
  fEngine->ReadRecordToChange(&t, Ref(1, 1), out.data(), held);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->UpdateRecordHeld(&t, Ref(1, 3), r.data(), nullptr, held); }), zvrcRecordDeleted);
  EXPECT_EQ(held.Block, nullptr);
  const std::vector<int> now = {0, 0x55, 0x54, 4, 5, 0x52, 7, 8, 9, 10, 0x53};
  EXPECT_EQ(Walk(&t, false), now);
  t.Commit();
  TzvTestTransaction next(fH.BM.get());
  EXPECT_EQ(Walk(&next, false), now);
  next.Commit();
}

TEST_F(StaticRecordTest, FreeCountAndChainDisagreeingIsCorrupt) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  Add(&t, 1);
  {
    std::unique_ptr<TzvBaseFileHeaderAccess> h(fAccess->HeaderAccess(&t, true));
    zvSetBlockField<uint32_t>(h->Header, fEngine->HeaderSection() + 12, 0);
  }
  EXPECT_EQ(zvseCodeOf([&] { Add(&t, 2); }), zvrcCorruptHeader);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->DeleteRecord(&t, Ref(1, 1)); }), zvrcCorruptHeader);
  t.Rollback();
}

TEST_F(StaticRecordTest, ReferenceErrorsNameFileAndReference) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  Add(&t, 1);
  Add(&t, 2);
  fEngine->DeleteRecord(&t, Ref(1, 2));
  // Block 2 exists but is no data block.
  {
    std::unique_ptr<TzvBaseFileHeaderAccess> h(fAccess->HeaderAccess(&t, true));
    TzvReleaseMethod release;
    PzvBlock b = h->GetNewBlock(&t, 5, release);
    std::memcpy(b, "XXXX", 4);
    release(b);
  }
  const TzvString file = fFile->fiName;
  struct Case {
    TzvRefNr ref;
    TzvResult code;
    TzvString message;
  };
  const Case cases[] = {
      {Ref(1, 2), zvrcRecordDeleted,
       u"Record has been deleted, cannot read/delete/update it [" + file + u", ref 4294967298]"},
      {Ref(1, 0), zvrcInvalidRecordReference,
       u"Number is not a valid Zorvane record reference number [" + file + u", ref 4294967296]"},
      {Ref(1, 5), zvrcInvalidRecordReference,
       u"Number is not a valid Zorvane record reference number [" + file + u", ref 4294967301]"},
      {Ref(9, 1), zvrcInvalidBlockNumber,
       u"Block number is either < 0, or >= number of blocks in file [" + file + u", block 9]"},
      {Ref(2, 1), zvrcNotDataBlock, u"Block just read from file is not a valid data block [" + file + u", block 2]"},
  };
  std::vector<uint8_t> r = Rec(7);
  for (const Case& c : cases) {
    const std::function<void()> calls[] = {
        [&] { fEngine->ReadRecord(&t, c.ref, r.data()); },
        [&] { fEngine->UpdateRecord(&t, c.ref, r.data(), nullptr); },
        [&] { fEngine->DeleteRecord(&t, c.ref); },
        [&] {
          PzvRecordBuffer data = nullptr;
          fEngine->ReadRecordForIterate(
              &t, c.ref, &data, [](void*, TzvRefNr, PzvRecordBuffer) { return TzvRecordIteratorResult::rirContinue; },
              nullptr, nullptr);
        },
    };
    for (const auto& call : calls) {
      TzvString message;
      try {
        call();
        ADD_FAILURE() << "no error for " << c.ref;
      } catch (const EzvStaticRecordEngineException& e) {
        EXPECT_EQ(e.ErrorCode(), c.code);
        EXPECT_EQ(e.ErrorString(), c.message);
      }
    }
    // TryReadRecord answers a deleted record with false and leaves the buffer alone; every other error raises.
    const std::vector<uint8_t> before = r;
    if (c.code == zvrcRecordDeleted) {
      EXPECT_FALSE(fEngine->TryReadRecord(&t, c.ref, r.data()));
      EXPECT_EQ(r, before);
    } else {
      try {
        fEngine->TryReadRecord(&t, c.ref, r.data());
        ADD_FAILURE() << "no error for " << c.ref;
      } catch (const EzvStaticRecordEngineException& e) {
        EXPECT_EQ(e.ErrorCode(), c.code);
      }
    }
  }
  std::vector<uint8_t> live(r.size(), 0);
  ASSERT_TRUE(fEngine->TryReadRecord(&t, Ref(1, 1), live.data()));
  std::vector<uint8_t> read(r.size(), 0);
  fEngine->ReadRecord(&t, Ref(1, 1), read.data());
  EXPECT_EQ(live, read);
  t.Rollback();
}

TEST_F(StaticRecordTest, TheRefNrFieldIsWrittenWhereRecordsAreHandedOut) {
  Open(kFourPerBlock, true);
  TzvFieldsDescriptor* fields = fDict.FieldsDescriptor();
  const auto refOf = [&](const std::vector<uint8_t>& aRecord) {
    return fields->fsdGetFieldByIndexAsVariant(aRecord.data(), 0).AsInt64();
  };
  TzvTestTransaction t(fH.BM.get());
  std::vector<uint8_t> r = Rec(0);
  TzvRefNr ref = 0;
  fEngine->AddRecord(&t, ref, r.data());
  EXPECT_EQ(ref, Ref(1, 1));
  EXPECT_EQ(refOf(r), int64_t(Ref(1, 1)));
  std::vector<uint8_t> out = Rec(0);
  fEngine->ReadRecord(&t, ref, out.data());
  EXPECT_EQ(refOf(out), int64_t(Ref(1, 1)));
  std::vector<uint8_t> fresh = Rec(0), old = Rec(0xEE);
  fEngine->UpdateRecord(&t, ref, fresh.data(), old.data());
  EXPECT_EQ(refOf(fresh), int64_t(Ref(1, 1)));
  EXPECT_EQ(refOf(old), int64_t(Ref(1, 1)));
  t.Commit();
}

TEST_F(StaticRecordTest, WalksCrossBlocksInBothDirections) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 1; i <= 10; ++i)
    Add(&t, static_cast<uint8_t>(i));
  fEngine->DeleteRecord(&t, Ref(2, 1)); // record 5
  fEngine->DeleteRecord(&t, Ref(1, 4)); // record 4
  const std::vector<int> forward = {1, 2, 3, 6, 7, 8, 9, 10};
  EXPECT_EQ(Walk(&t, false), forward);
  EXPECT_EQ(Walk(&t, true), std::vector<int>(forward.rbegin(), forward.rend()));
  TzvByteFilter odd([](uint8_t b) { return b % 2 == 1; });
  EXPECT_EQ(Walk(&t, false, &odd), (std::vector<int>{1, 3, 7, 9}));
  TzvByteFilter inactive([](uint8_t) { return false; });
  inactive.SetActive(false);
  EXPECT_EQ(Walk(&t, false, &inactive), forward);

  // Next and prior from the ends and from a reference.
  TzvRefNr ref = 0;
  std::vector<uint8_t> r = Rec(0);
  fEngine->ReadNextRecord(&t, 0, ref, r.data());
  EXPECT_EQ(ref, Ref(1, 1));
  fEngine->ReadNextRecord(&t, Ref(1, 3), ref, r.data());
  EXPECT_EQ(ref, Ref(2, 2));
  EXPECT_EQ(r[0], 6);
  fEngine->ReadPrevRecord(&t, Ref(2, 2), ref, nullptr);
  EXPECT_EQ(ref, Ref(1, 3));
  fEngine->ReadPrevRecord(&t, 0, ref, nullptr);
  EXPECT_EQ(ref, Ref(3, 2));
  fEngine->ReadNextRecord(&t, Ref(3, 2), ref, nullptr);
  EXPECT_EQ(ref, 0);

  // Keeping the position starts after the given record; a stop leaves the reference on the record.
  std::vector<int> seen;
  ref = Ref(2, 2);
  std::vector<uint8_t> buffer = Rec(0);
  PzvRecordBuffer data = buffer.data();
  fEngine->Iterate(
      &t, ref, &data,
      [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
        seen.push_back(aRecord[0]);
        return aRecord[0] == 8 ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
      },
      nullptr, nullptr, true, true);
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
  EXPECT_EQ(ref, Ref(2, 4));
  EXPECT_EQ(data, buffer.data()); // a given buffer receives copies
  EXPECT_EQ(buffer[0], 8);
  seen.clear();
  ref = Ref(2, 2);
  fEngine->IterateBackward(
      &t, ref, nullptr,
      [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
        seen.push_back(aRecord[0]);
        return TzvRecordIteratorResult::rirContinue;
      },
      nullptr, nullptr, true, false);
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));

  // A cancelled request ends a walk at the next block.
  *zvGetFailedFlag() = true;
  EXPECT_EQ(zvseCodeOf([&] { Walk(&t, false); }), zvrcTimeout);
  *zvGetFailedFlag() = false;
  t.Commit();
}

// A walk checks the deadline at every block and, inside blocks, at the second slot and then every thousandth: a
// request cancelled in the middle of a block ends at the next of these checks. Here 499 slots a block: the checks
// fall on slots 2, 500 (block 2), 999 (block 3), 1002 and 1498 (block 4); cancelled at the 1,000th record, the walk
// hands out 1,001 records (slot 1,002's check), not 1,497 (the next block).
TEST_F(StaticRecordTest, ACancelEndsAWalkAtTheNextThousandthSlotInsideABlock) {
  Open(1);
  ASSERT_EQ(fEngine->Geometry().RecsPerBlock, 499);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 0; i < 1600; ++i)
    Add(&t, static_cast<uint8_t>(i));
  int seen = 0;
  TzvRefNr ref = 0;
  EXPECT_EQ(zvseCodeOf([&] {
              fEngine->Iterate(
                  &t, ref, nullptr,
                  [&](void*, TzvRefNr, PzvRecordBuffer) {
                    if (++seen == 1000) *zvGetFailedFlag() = true;
                    return TzvRecordIteratorResult::rirContinue;
                  },
                  nullptr, nullptr, false, false);
            }),
            zvrcTimeout);
  *zvGetFailedFlag() = false;
  EXPECT_EQ(seen, 1001);
  t.Commit();
}

TEST_F(StaticRecordTest, WalksOutsideATransactionReadTheCommittedRecords) {
  Open(kFourPerBlock, true);
  {
    TzvTestTransaction t(fH.BM.get());
    for (int i = 1; i <= 6; ++i)
      Add(&t, static_cast<uint8_t>(i));
    t.Commit();
  }
  std::vector<TzvRefNr> refs;
  std::vector<int64_t> fields;
  TzvRefNr ref = 0;
  fEngine->Iterate(
      nullptr, ref, nullptr,
      [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
        refs.push_back(aRef);
        fields.push_back(fDict.FieldsDescriptor()->fsdGetFieldByIndexAsVariant(aRecord, 0).AsInt64());
        return TzvRecordIteratorResult::rirContinue;
      },
      nullptr, nullptr, false, false);
  ASSERT_EQ(refs.size(), 6u);
  // The stored records carry their reference numbers already.
  for (size_t i = 0; i < refs.size(); ++i)
    EXPECT_EQ(fields[i], int64_t(refs[i]));
  EXPECT_EQ(refs[4], Ref(2, 1));
}

TEST_F(StaticRecordTest, AnEmptyTableWalksNothing) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  EXPECT_TRUE(Walk(&t, false).empty());
  EXPECT_TRUE(Walk(&t, true).empty());
  TzvRefNr ref = 7;
  fEngine->ReadNextRecord(&t, 0, ref, nullptr);
  EXPECT_EQ(ref, 0);
  fEngine->ReadPrevRecord(&t, 0, ref, nullptr);
  EXPECT_EQ(ref, 0);
  uint32_t recNo = 5;
  EXPECT_EQ(fEngine->RecNoGet(&t, Ref(1, 1), nullptr, recNo, false), zvrcEndOfTable);
  EXPECT_EQ(fEngine->RecNoSet(&t, 1, ref, nullptr, false), zvrcEndOfTable);
  t.Commit();
}

TEST_F(StaticRecordTest, RecordNumbersCountInStorageOrder) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 1; i <= 10; ++i)
    Add(&t, static_cast<uint8_t>(i));
  fEngine->DeleteRecord(&t, Ref(2, 1)); // record 5
  // Stored order: 1 2 3 4 | _ 6 7 8 | 9 10; odd fills: 1 3 | 7 | 9.
  TzvByteFilter odd([](uint8_t b) { return b % 2 == 1; });
  struct Case {
    TzvRefNr ref;
    bool filtered, backward;
    TzvResult code;
    uint32_t recNo;
  };
  const Case cases[] = {
      {Ref(1, 1), false, false, 0, 1},
      {Ref(2, 2), false, false, 0, 5},
      {Ref(3, 2), false, false, 0, 9},
      {Ref(2, 1), false, false, zvrcNoCurrentRecord, 4},
      {Ref(2, 3), true, false, 0, 3},
      {Ref(2, 2), true, false, zvrcNoCurrentRecord, 2},
      {Ref(3, 2), false, true, 0, 1},
      {Ref(1, 1), false, true, 0, 9},
      {Ref(1, 1), true, true, 0, 4},
      {Ref(2, 2), true, true, zvrcNoCurrentRecord, 2},
      // A free target ends the backward walk as it does the forward one.
      {Ref(2, 1), false, true, zvrcNoCurrentRecord, 5},
  };
  for (const Case& c : cases) {
    uint32_t recNo = 0;
    EXPECT_EQ(fEngine->RecNoGet(&t, c.ref, c.filtered ? &odd : nullptr, recNo, c.backward), c.code) << c.ref;
    EXPECT_EQ(recNo, c.recNo) << c.ref << (c.backward ? " backward" : "");
  }
  struct SetCase {
    uint32_t recNo;
    bool filtered, backward;
    TzvResult code;
    TzvRefNr ref;
  };
  const SetCase sets[] = {
      {1, false, false, 0, Ref(1, 1)},      {5, false, false, 0, Ref(2, 2)},
      {9, false, false, 0, Ref(3, 2)},      {10, false, false, zvrcEndOfTable, 0},
      {3, true, false, 0, Ref(2, 3)},       {4, true, false, 0, Ref(3, 1)},
      {5, true, false, zvrcEndOfTable, 0},  {1, false, true, 0, Ref(3, 2)},
      {2, true, true, 0, Ref(2, 3)},        {0, false, false, zvrcEndOfTable, 0},
  };
  for (const SetCase& c : sets) {
    TzvRefNr ref = 77;
    EXPECT_EQ(fEngine->RecNoSet(&t, c.recNo, ref, c.filtered ? &odd : nullptr, c.backward), c.code) << c.recNo;
    EXPECT_EQ(ref, c.ref) << c.recNo;
  }
  // With a filter no block is skipped by its used count: rejected records are never counted.
  // A filter that rejects the records of the block holding the n-th record goes on in the next block.
  TzvByteFilter late([](uint8_t b) { return b >= 9; });
  TzvRefNr ref = 0;
  EXPECT_EQ(fEngine->RecNoSet(&t, 1, ref, &late, false), 0);
  EXPECT_EQ(ref, Ref(3, 1));
  t.Commit();
}

TEST_F(StaticRecordTest, ReplaceAllRecordsAndRecovery) {
  Open(kFourPerBlock);
  TzvTestTransaction t(fH.BM.get());
  for (int i = 1; i <= 6; ++i)
    Add(&t, static_cast<uint8_t>(i));
  fEngine->ReplaceAllRecords(&t, [](PzvRecordBuffer aRecord) -> TzvResult {
    aRecord[0] = static_cast<uint8_t>(aRecord[0] + 100);
    return 0;
  });
  EXPECT_EQ(Walk(&t, false), (std::vector<int>{101, 102, 103, 104, 105, 106}));
  int calls = 0;
  try {
    fEngine->ReplaceAllRecords(&t, [&](PzvRecordBuffer) -> TzvResult { return ++calls == 3 ? zvrcTableFull : 0; });
    ADD_FAILURE() << "the callback's failure was lost";
  } catch (const EzvStaticRecordEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcTableFull);
  }
  EXPECT_EQ(calls, 3);

  // Recovery reads raw blocks: data blocks only, reference numbers passed as 0.
  std::vector<uint8_t> block = fH.Block(fFile, &t, 2);
  std::vector<std::pair<TzvRefNr, int>> seen;
  PzvRecordBuffer data = nullptr;
  const TzvRecordIterator it = [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
    seen.emplace_back(aRef, aRecord[0]);
    return TzvRecordIteratorResult::rirContinue;
  };
  EXPECT_EQ(fEngine->RecoverIterate(block.data(), 2, &data, it, nullptr), TzvRecordIteratorResult::rirContinue);
  EXPECT_EQ(seen, (std::vector<std::pair<TzvRefNr, int>>{{0, 105}, {0, 106}}));
  seen.clear();
  EXPECT_EQ(fEngine->RecoverIterate(block.data(), 3, &data, it, nullptr), TzvRecordIteratorResult::rirContinue);
  std::vector<uint8_t> zero = fH.Block(fFile, &t, 0);
  EXPECT_EQ(fEngine->RecoverIterate(zero.data(), 0, &data, it, nullptr), TzvRecordIteratorResult::rirContinue);
  EXPECT_EQ(fEngine->RecoverIterate(nullptr, 2, &data, it, nullptr), TzvRecordIteratorResult::rirContinue);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(fEngine->GetRecoverID(), 5);
  t.Rollback();
}

// Walks lend the stored slot itself, so every write must leave the RefNr field right in the slot: adding (also into
// a freed slot, whose first bytes held the free chain), updating from a buffer with another number in it, and
// rewriting with a callback that spoils the field. Recovery reads the raw committed blocks.
TEST_F(StaticRecordTest, EveryStoredSlotCarriesItsRefNrAfterEachKindOfWrite) {
  Open(kFourPerBlock, true);
  TzvFieldsDescriptor* fields = fDict.FieldsDescriptor();
  const auto refOf = [&](const uint8_t* aRecord) { return fields->fsdGetFieldByIndexAsVariant(aRecord, 0).AsInt64(); };
  // Every record as a walk lends it, and one by one as ReadRecordForIterate lends it; the count of records seen.
  const auto check = [&](TzvBaseTransaction* aTrans, const char* aStep) {
    std::vector<TzvRefNr> refs;
    TzvRefNr ref = 0;
    PzvRecordBuffer data = nullptr;
    fEngine->Iterate(
        aTrans, ref, &data,
        [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
          EXPECT_EQ(refOf(aRecord), int64_t(aRef)) << aStep;
          refs.push_back(aRef);
          return TzvRecordIteratorResult::rirContinue;
        },
        nullptr, nullptr, false, false);
    for (TzvRefNr r : refs)
      fEngine->ReadRecordForIterate(
          aTrans, r, &data,
          [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
            EXPECT_EQ(refOf(aRecord), int64_t(aRef)) << aStep;
            return TzvRecordIteratorResult::rirContinue;
          },
          nullptr, nullptr);
    return refs.size();
  };
  // The raw committed data blocks, as recovery reads them: each used slot's field names that slot.
  const auto checkRaw = [&](const char* aStep) {
    size_t seen = 0;
    for (TzvBlockNumber block = 1; block <= 3; ++block) {
      std::vector<uint8_t> image = fH.Block(fFile, nullptr, block);
      PzvRecordBuffer data = nullptr;
      fEngine->RecoverIterate(
          image.data(), block, &data,
          [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
            const uint32_t slot = 1 + uint32_t(aRecord - image.data() - fEngine->Geometry().FirstRecordOffset) /
                                          fEngine->Geometry().RecordLength;
            EXPECT_EQ(refOf(aRecord), int64_t(Ref(block, slot))) << aStep;
            ++seen;
            return TzvRecordIteratorResult::rirContinue;
          },
          nullptr);
    }
    return seen;
  };

  TzvTestTransaction t(fH.BM.get());
  for (int i = 1; i <= 10; ++i)
    Add(&t, static_cast<uint8_t>(i));
  EXPECT_EQ(check(&t, "added"), 10u);
  t.Commit();
  EXPECT_EQ(check(nullptr, "added, committed"), 10u);
  EXPECT_EQ(checkRaw("added, committed"), 10u);

  TzvTestTransaction u(fH.BM.get());
  fEngine->DeleteRecord(&u, Ref(1, 2));
  fEngine->DeleteRecord(&u, Ref(2, 3));
  Add(&u, 11); // into the freed slots
  Add(&u, 12);
  EXPECT_EQ(check(&u, "freed slots reused"), 10u);
  std::vector<uint8_t> changed = Rec(0x77); // its RefNr field holds 0x7777...
  fEngine->UpdateRecord(&u, Ref(3, 1), changed.data(), nullptr);
  EXPECT_EQ(check(&u, "updated"), 10u);
  fEngine->ReplaceAllRecords(&u, [](PzvRecordBuffer aRecord) -> TzvResult {
    std::memset(aRecord, 0x55, 8);
    return 0;
  });
  EXPECT_EQ(check(&u, "rewritten"), 10u);
  u.Commit();
  EXPECT_EQ(check(nullptr, "all committed"), 10u);
  EXPECT_EQ(checkRaw("all committed"), 10u);
}

// Reads take every block for reading only: two transactions and a snapshot read one table at once without a
// conflict and leave their levels without a changed block, and the snapshot keeps the records it started with.
TEST_F(StaticRecordTest, ReadsInsideTransactionsTakeNoBlockForWriting) {
  Open(kFourPerBlock, true);
  {
    TzvTestTransaction t(fH.BM.get());
    for (int i = 1; i <= 10; ++i)
      Add(&t, static_cast<uint8_t>(i));
    t.Commit();
  }
  const uint32_t dataOffset = static_cast<uint32_t>(fDict.FieldsDescriptor()->FieldDescriptor(1)->Offset());
  TzvByteFilter oddSlots([](uint8_t b) { return b % 2 == 1; }); // the RefNr field's low byte is the slot
  // Every read of the engine once; the data bytes of the records the walk met.
  const auto readAll = [&](TzvBaseTransaction* aTrans) {
    std::vector<int> seen;
    for (bool backward : {false, true}) {
      TzvRefNr ref = 0;
      PzvRecordBuffer data = nullptr;
      const TzvRecordIterator it = [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
        if (!backward) seen.push_back(aRecord[dataOffset]);
        return TzvRecordIteratorResult::rirContinue;
      };
      if (backward)
        fEngine->IterateBackward(aTrans, ref, &data, it, nullptr, &oddSlots, false, false);
      else
        fEngine->Iterate(aTrans, ref, &data, it, nullptr, nullptr, false, false);
    }
    PzvRecordBuffer data = nullptr;
    fEngine->ReadRecordForIterate(
        aTrans, Ref(2, 1), &data, [](void*, TzvRefNr, PzvRecordBuffer) { return TzvRecordIteratorResult::rirContinue; },
        nullptr, &oddSlots);
    uint32_t recNo = 0;
    EXPECT_EQ(fEngine->RecNoGet(aTrans, Ref(3, 1), &oddSlots, recNo, false), 0);
    TzvRefNr ref = 0;
    EXPECT_EQ(fEngine->RecNoSet(aTrans, 3, ref, &oddSlots, true), 0);
    EXPECT_EQ(fEngine->RecNoSet(aTrans, 4, ref, nullptr, false), 0);
    std::vector<uint8_t> out = Rec(0);
    fEngine->ReadRecord(aTrans, Ref(1, 1), out.data());
    fEngine->ReadNextRecord(aTrans, Ref(1, 4), ref, out.data());
    fEngine->ReadPrevRecord(aTrans, Ref(2, 1), ref, out.data());
    uint32_t count = 0;
    fEngine->GetRecordCount(aTrans, count);
    EXPECT_EQ(count, 10u);
    return seen;
  };
  const std::vector<int> before = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  TzvTestTransaction first(fH.BM.get()), second(fH.BM.get()), snapshot(fH.BM.get(), true);
  for (TzvTestTransaction* reader : {&first, &second, &snapshot, &first}) {
    EXPECT_EQ(zvseCodeOf([&] { EXPECT_EQ(readAll(reader), before); }), 0);
    EXPECT_EQ(reader->btTransLevelsTail->tlBlockCount, 0);
  }
  first.Commit();
  second.Commit();
  // A writer beside the snapshot: neither hinders the other, and the snapshot never sees the change.
  {
    TzvTestTransaction writer(fH.BM.get());
    std::vector<uint8_t> changed = Rec(99);
    EXPECT_EQ(zvseCodeOf([&] { fEngine->UpdateRecord(&writer, Ref(1, 1), changed.data(), nullptr); }), 0);
    writer.Commit();
  }
  EXPECT_EQ(readAll(&snapshot), before);
  EXPECT_EQ(snapshot.btTransLevelsTail->tlBlockCount, 0);
  snapshot.Commit();
  std::vector<int> after = before;
  after[0] = 99;
  EXPECT_EQ(readAll(nullptr), after);
}

TEST(StaticRegistrationTest, BothNamesGiveTheSameClass) {
  TzvTableFileHarness harness; // the start call
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"static"),
            &TzvStaticRecordEngine::zvClassInfo);
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"sw5zCbqklxo"),
            &TzvStaticRecordEngine::zvClassInfo);
}

} // namespace

namespace {

TEST(StaticDescriptorCheckTest, TheRecordFileGetsTheFirstBlockSizeThatFits) {
  TzvTableFileHarness harness; // the start call: "ZV!2" reserves 4 bytes per block
  // A plain "ZV!2" block of S bytes takes records of up to S - 4 - 33 bytes. Record lengths move in steps (the
  // layout aligns), so each limit is tested with the longest record on each side of it.
  const auto check = [](int32_t aData, TzvResult& aCode, int32_t& aLength) {
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"Data", u"", TzvFieldType::zvtByteArray, aData, 0, false);
    aLength = dict.FieldsDescriptor()->RecordLength();
    aCode = zvseCodeOf([&] { TzvStaticRecordEngine::CheckValidDescriptor(&dict); });
    return dict.FilesDescriptor()->FileDescriptor(0)->BlockSize();
  };
  struct Case {
    int32_t limit;
    TzvBlockSize within, beyond;
    TzvResult beyondCode;
  };
  const Case cases[] = {
      {4059, TzvBlockSize::zvbs4k, TzvBlockSize::zvbs8k, 0},
      {32731, TzvBlockSize::zvbs32k, TzvBlockSize::zvbs64k, 0},
      {65499, TzvBlockSize::zvbs64k, TzvBlockSize::zvbs4k, zvrcMaxRecordSizeExceeded},
  };
  for (const Case& c : cases) {
    int32_t data = c.limit;
    int32_t length = 0;
    TzvResult code = 0;
    // The longest record within the limit...
    while (true) {
      check(data, code, length);
      if (length <= c.limit) break;
      --data;
    }
    EXPECT_EQ(check(data, code, length), c.within) << length;
    EXPECT_EQ(code, 0) << length;
    // ...and the shortest beyond it.
    while (length <= c.limit)
      check(++data, code, length);
    EXPECT_EQ(check(data, code, length), c.beyond) << length;
    EXPECT_EQ(code, c.beyondCode) << length;
  }
}

} // namespace
