// The variable and versioned record engines over a heap: segment forms, the header section and the block chain,
// forwarding on growth (one hop, reference numbers kept, moved segments refused as references), walks and record
// numbers against a model, recovery, damaged forwarders, descriptor checks, and appended fields read from records
// of older layouts.
//
// The records live in the real heaps: the cached heap engine over the non-fragmenting block heap.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "zvseTableFileHarness.h"
#include "zvseVariableRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"

namespace {

using VBytes = std::vector<uint8_t>;

const std::u16string_view VariableHeapName = u"sw5zCbqklxo";
const std::u16string_view VariableBlockHeapName = u"sw5zCbqklxo";

// The upper 32 bits of a reference are the number of the block that holds the segment. For example
// 0x0000000500000002 lies in block 5. The tests use this to tell whether two records share a block
// and whether a record has left its home block.
uint32_t VariableBlockOfRef(TzvRefNr aRef) {
  return uint32_t(uint64_t(aRef) >> 32);
}

// A filter that accepts the records whose first byte passes a test.
class TzvVariableByteFilter : public TzvBaseFilterEngine {
public:
  // The test looks only at the first byte of the record buffer. In the note tables that is the low
  // byte of the Id, so an id of 256 would look like 0. The parity of that byte is still the parity
  // of the whole id.
  explicit TzvVariableByteFilter(std::function<bool(uint8_t)> aTest)
      : TzvBaseFilterEngine(nullptr, nullptr), fTest(aTest) {
    SetActive(true);
  }
  TzvBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
  bool MatchesBuffer(const void* aBuffer) override { return fTest(*static_cast<const uint8_t*>(aBuffer)); }

private:
  std::function<bool(uint8_t)> fTest;
};

// Fixture that owns one dictionary and opens one engine at a time over a block file of the
// harness. A test first adds fields, then calls Open or OpenNotes, and only then uses fEngine. The
// record helpers take offsets from the current dictionary, so a buffer made before a field is
// added must not be read with them afterwards.
class VariableRecordTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvSetTimeout(0xFFFFFFFFu, true);
  }
  void TearDown() override {
    // The engine goes first, while the dictionary and the block access it was created from still
    // exist. The failed flag is cleared after that, so a test that leaves it set does not pass it
    // on to the next one.
    fEngine.reset();
    *zvGetFailedFlag() = false;
  }

  TzvFieldsDescriptor* Fields() { return fDict.FieldsDescriptor(); }
  void AddField(TzvFieldType aType, int32_t aUnits = 0) {
    // Names follow the current field count: F0, F1 and so on, which keeps them distinct within a
    // table. The last argument is the required flag, so fields made here may be NULL.
    Fields()->AddField(u"F" + zvIntToDecStr(Fields()->FieldCount()), u"", aType, aUnits, 0, false);
  }
  // The record descriptor of aEngine over the test heap, with a compression descriptor when aCompression is given.
  TzvHeapRecordDescriptor* Describe(TzvDataDictionary& aDict, const TzvString& aEngine,
                                    const TzvString& aCompression = TzvString(), uint8_t aType = 0) {
    auto* record =
        static_cast<TzvHeapRecordDescriptor*>(aDict.AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
    record->SetRecordEngine(aEngine);
    TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
    heap->SetHeapEngine(TzvString(VariableHeapName));
    heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(TzvString(VariableBlockHeapName));
    if (!aCompression.empty()) {
      TzvBaseRecordCompressionDescriptor* c = record->AddRecordCompressionDescriptor();
      c->SetRecordCompressionEngine(aCompression);
      c->SetCompressType(aType);
    }
    return record;
  }
  // A new table file with the engine's section, then the engine opened without a transaction.
  void Open(const TzvString& aEngine, const TzvString& aCompression = TzvString(), uint8_t aType = 0) {
    // The old engine is dropped before the dictionary it was built from changes. The descriptors
    // must be complete before the engine is created, because both the creation and the later
    // reopening read the engine names from them.
    fEngine.reset();
    Describe(fDict, aEngine, aCompression, aType);
    // The counter gives each call its own file, /data/v1.dat, then /data/v2.dat. A test that opens
    // several tables in a row therefore starts each of them on a new file.
    fFile = fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, TzvString(), u"sw5zCbqklxo",
                      u"/data/v" + zvIntToDecStr(++fFiles) + u".dat");
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      // Creating with a transaction writes the engine's section into the file, and the commit
      // makes it permanent. This engine object serves only for that and ends with the block. The
      // one the tests use comes from Reopen, which passes no transaction and so opens what is
      // already there.
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> created(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      t.Commit();
    }
    Reopen();
  }
  void Reopen() {
    // The separate reset matters: reset(new engine) alone would construct the new engine while the
    // old one was still alive. The cast holds because the tests open only the variable engine and
    // the versioned engine derived from it.
    fEngine.reset();
    fEngine.reset(static_cast<TzvVariableRecordEngine*>(
        TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr)));
  }
  VBytes NewRecord() {
    // Four bytes more than the record needs. An 8-byte record gets a 12-byte buffer, and because
    // whole buffers are compared, a decoder that writes past the record length shows up as a
    // difference in the tail.
    VBytes r(size_t(Fields()->RecordLength()) + 4, 0);
    Fields()->InitRecord(r.data());
    return r;
  }
  uint8_t* Field(VBytes& aRecord, int32_t aField) {
    return aRecord.data() + Fields()->FieldDescriptor(aField)->Offset();
  }
  // Writing the value is not enough: the field's NULL mark has to be cleared as well. Fields that
  // are never set keep the state InitRecord gave them.
  void SetInt(VBytes& aRecord, int32_t aField, int32_t aValue) {
    zvsePut32(Field(aRecord, aField), 0, uint32_t(aValue));
    Fields()->SetRecordFieldNull(aField, aRecord.data(), false);
  }
  int32_t GetInt(const VBytes& aRecord, int32_t aField) {
    return int32_t(zvseGet32(aRecord.data() + Fields()->FieldDescriptor(aField)->Offset(), 0));
  }
  bool IsNull(const VBytes& aRecord, int32_t aField) { return Fields()->IsRecordFieldNull(aField, aRecord.data()); }

  // The "note" tables: Id Int32, Body NullString(3000); a body of aLength letters told apart by the id.
  void OpenNotes(const TzvString& aEngine = u"Variable", const TzvString& aCompression = u"Smart", uint8_t aType = 0) {
    AddField(TzvFieldType::zvtInt32);
    AddField(TzvFieldType::zvtNullString, 3000);
    Open(aEngine, aCompression, aType);
  }
  // The letters come from a generator seeded with the id, so the same id and length give the same
  // record again, and a longer body begins with the shorter one. Random letters compress poorly,
  // which keeps the stored size close enough to aLength to plan how many records fit a block.
  // aLength must not exceed the 3000 units of the field, since the loop does not check it.
  VBytes Note(int32_t aId, uint32_t aLength) {
    VBytes r = NewRecord();
    SetInt(r, 0, aId);
    uint8_t* body = Field(r, 1);
    std::mt19937 letters{uint32_t(aId)};
    for (uint32_t i = 0; i < aLength; ++i)
      body[i] = uint8_t('a' + letters() % 26);
    Fields()->SetRecordFieldNull(1, r.data(), false);
    return r;
  }
  // Relies on the zero that ends the body. Note leaves the bytes after the letters as NewRecord
  // set them, so the length found here is the one the body was written with.
  uint32_t BodyLength(VBytes& aRecord) { return uint32_t(std::strlen(reinterpret_cast<char*>(Field(aRecord, 1)))); }
  TzvRefNr AddNote(TzvBaseTransaction* aTrans, int32_t aId, uint32_t aLength) {
    VBytes r = Note(aId, aLength);
    TzvRefNr ref = 0;
    fEngine->AddRecord(aTrans, ref, r.data());
    return ref;
  }
  // The null last argument means that the old record is not wanted. Tests that do want it call
  // UpdateRecord themselves with a buffer.
  void UpdateNote(TzvBaseTransaction* aTrans, TzvRefNr aRef, int32_t aId, uint32_t aLength) {
    VBytes r = Note(aId, aLength);
    fEngine->UpdateRecord(aTrans, aRef, r.data(), nullptr);
  }
  // (id, body length) of the record at aRef; the decoded body is checked against the id.
  std::pair<int32_t, uint32_t> ReadNote(TzvBaseTransaction* aTrans, TzvRefNr aRef) {
    VBytes r = NewRecord();
    fEngine->ReadRecord(aTrans, aRef, r.data());
    const int32_t id = GetInt(r, 0);
    const uint32_t length = BodyLength(r);
    // The expected record is rebuilt from the id and length just decoded, so this proves only that
    // the body belongs to that id. A complete record of another id would pass, which is why
    // callers must compare the returned pair as well.
    EXPECT_EQ(r, [&] {
      VBytes n = Note(id, length);
      return n;
    }()) << "record " << aRef;
    return {id, length};
  }
  // The pointer from GetSegment lies inside the block that the guard holds, so the bytes are
  // copied out before the guard ends. The result is a snapshot: after an update or delete the
  // segment has to be fetched again.
  VBytes Segment(TzvBaseTransaction* aTrans, TzvRefNr aRef) {
    TzvBlockGuard held;
    uint16_t size = 0;
    uint8_t* p = fEngine->HeapEngine()->GetSegment(aTrans, aRef, false, size, held.Block, held.Method);
    return VBytes(p, p + size);
  }
  // Writes aBytes over the start of the segment at aRef.
  void Patch(TzvBaseTransaction* aTrans, TzvRefNr aRef, const VBytes& aBytes) {
    TzvBlockGuard held;
    uint16_t size = 0;
    // Here the segment is requested for writing, unlike in Segment. Bytes beyond aBytes stay as
    // they are and the segment keeps its size, so patching with a single 4 changes the flags and
    // nothing else.
    uint8_t* p = fEngine->HeapEngine()->GetSegment(aTrans, aRef, true, size, held.Block, held.Method);
    ASSERT_LE(aBytes.size(), size);
    std::memcpy(p, aBytes.data(), aBytes.size());
  }
  // The engine's 24 bytes in block 0. At offset 0 is the record count, at 4 the first data block,
  // at 8 the last one and at 12 the heap's management block. The return value is a copy and does
  // not follow later changes.
  VBytes Section(TzvBaseTransaction* aTrans) {
    const VBytes zero = fH.Block(fFile, aTrans, 0);
    return VBytes(zero.begin() + fEngine->HeaderSection(), zero.begin() + fEngine->HeaderSection() + 24);
  }
  // The heap data blocks in chain order (from the section's first block along the next links).
  std::vector<TzvBlockNumber> DataBlocks(TzvBaseTransaction* aTrans) {
    std::vector<TzvBlockNumber> blocks;
    // Offset 4 of the section starts the chain and offset 16 of a data block leads to the next,
    // with 0 as the end. The limit of 1000 blocks lets the helper return even when a damaged chain
    // runs in a circle.
    for (TzvBlockNumber n = U32(Section(aTrans), 4); n != 0 && blocks.size() < 1000;
         n = U32(fH.Block(fFile, aTrans, n), 16))
      blocks.push_back(n);
    return blocks;
  }
  // The references a walk meets, with the ids of their records.
  std::vector<std::pair<TzvRefNr, int32_t>> Walk(TzvBaseTransaction* aTrans, bool aBackward,
                                                  TzvBaseFilterEngine* aFilter = nullptr) {
    std::vector<std::pair<TzvRefNr, int32_t>> seen;
    // Zero means no position: a forward walk starts at the first record and a backward one at the
    // last. The engine sets it back to 0 when the walk runs out. With data left null the engine
    // supplies the buffer, so the iterator takes what it needs during the call.
    TzvRefNr ref = 0;
    PzvRecordBuffer data = nullptr;
    const TzvRecordIterator it = [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
      seen.emplace_back(aRef, int32_t(zvseGet32(aRecord, 0)));
      return TzvRecordIteratorResult::rirContinue;
    };
    if (aBackward)
      fEngine->IterateBackward(aTrans, ref, &data, it, nullptr, aFilter, false, false);
    else
      fEngine->Iterate(aTrans, ref, &data, it, nullptr, aFilter, false, false);
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(data, nullptr); // the engine's buffer is not left with the caller
    return seen;
  }
  uint32_t Count(TzvBaseTransaction* aTrans) {
    uint32_t count = 0;
    fEngine->GetRecordCount(aTrans, count);
    return count;
  }

  // Members are destroyed in reverse order of declaration, so the engine goes before the block
  // access, and both go before the dictionary and the harness they depend on. Keep this order when
  // adding members.
  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  // Not owned here: the harness hands the pointer out. Reopening the file yields a new pointer,
  // after which the block access and the engine have to be built again.
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvVariableRecordEngine> fEngine;
  int fFiles = 0;
};

// ---- segment forms, section, chain ---------------------------------------------------------------------------------

TEST_F(VariableRecordTest, AnEightByteRawRecordTakesATenByteSegment) {
  AddField(TzvFieldType::zvtInt32); // 4 bytes and the bitmap: 8
  Open(u"Variable");
  ASSERT_EQ(fEngine->RecordLength(), 8);
  TzvTestTransaction t(fH.BM.get());
  VBytes r = NewRecord();
  SetInt(r, 0, 0x01020304);
  TzvRefNr ref = 0;
  fEngine->AddRecord(&t, ref, r.data());
  const VBytes s = Segment(&t, ref);
  // One flag byte, the 8 record bytes and one padding byte. The smallest payload after the flags
  // is 9 bytes, so a raw record of 8 is padded by one.
  ASSERT_EQ(s.size(), 10u);
  // The flags add up: 2 marks a raw record and 8 a padded one. The other values met in these tests
  // are 1 for a moved segment and 4 for a forwarder, and 0 is a compressed record at home without
  // padding.
  EXPECT_EQ(s[0], 10); // raw and padded
  EXPECT_EQ(VBytes(s.begin() + 1, s.begin() + 9), VBytes(r.begin(), r.begin() + 8));
  VBytes back = NewRecord();
  fEngine->ReadRecord(&t, ref, back.data());
  EXPECT_EQ(back, r);
  t.Commit();
}

TEST_F(VariableRecordTest, AThreeByteCompressedRecordIsPaddedToNine) {
  AddField(TzvFieldType::zvtInt16);
  Open(u"Variable", u"Smart");
  TzvTestTransaction t(fH.BM.get());
  VBytes r = NewRecord();
  // The two bytes differ on purpose, so the check of s[2] below also shows that the low byte,
  // 0x02, is stored first.
  zvsePut16(Field(r, 0), 0, 0x0102);
  Fields()->SetRecordFieldNull(0, r.data(), false);
  TzvRefNr ref = 0;
  fEngine->AddRecord(&t, ref, r.data());
  const VBytes s = Segment(&t, ref);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0], 8);                 // compressed and padded
  EXPECT_EQ(s[2], 0x02);              // the Int16 after the bitmap byte
  EXPECT_EQ(s[9], 6);                 // 9 - 3 padding bytes, counting itself
  VBytes back = NewRecord();
  fEngine->ReadRecord(&t, ref, back.data());
  EXPECT_EQ(back, r);
  t.Commit();
}

TEST_F(VariableRecordTest, SectionAndBlockChainLinks) {
  OpenNotes();
  TzvTestTransaction t(fH.BM.get());
  std::vector<TzvRefNr> refs;
  for (int32_t id = 1; id <= 10; ++id)
    refs.push_back(AddNote(&t, id, 1000)); // about four to a block
  const std::vector<TzvBlockNumber> blocks = DataBlocks(&t);
  // Four records of about 1000 bytes fit a 4 KB block, so ten of them spread as 4, 4 and 2. Three
  // is the smallest chain with a middle block, which the unlinking below needs.
  ASSERT_EQ(blocks.size(), 3u);
  VBytes s = Section(&t);
  EXPECT_EQ(U32(s, 0), 10u);
  EXPECT_EQ(U32(s, 4), blocks[0]);
  EXPECT_EQ(U32(s, 8), blocks[2]);
  EXPECT_NE(U32(s, 12), 0u); // the heap's management block
  EXPECT_EQ(U32(s, 16), 0u);
  EXPECT_EQ(U32(s, 20), 0u);
  for (size_t i = 0; i < 3; ++i) {
    const VBytes b = fH.Block(fFile, &t, blocks[i]);
    // Offset 16 of a data block is the next link and offset 20 the previous one, and 0 stands at
    // either end. For the three blocks the next links are therefore blocks[1], blocks[2], 0 and
    // the previous ones 0, blocks[0], blocks[1].
    EXPECT_EQ(U32(b, 16), i + 1 < 3 ? blocks[i + 1] : 0u) << i;
    EXPECT_EQ(U32(b, 20), i > 0 ? blocks[i - 1] : 0u) << i;
  }
  // Emptying the middle block takes it out of the chain.
  for (TzvRefNr ref : refs)
    if (VariableBlockOfRef(ref) == blocks[1]) fEngine->DeleteRecord(&t, ref);
  // The section is read again because s is a copy from before the deletes. The first and last
  // blocks are unchanged, while the two outer blocks now have to point at each other.
  s = Section(&t);
  EXPECT_EQ(U32(s, 4), blocks[0]);
  EXPECT_EQ(U32(s, 8), blocks[2]);
  EXPECT_EQ(U32(fH.Block(fFile, &t, blocks[0]), 16), blocks[2]);
  EXPECT_EQ(U32(fH.Block(fFile, &t, blocks[2]), 20), blocks[0]);
  EXPECT_EQ(U32(s, 0), uint32_t(Walk(&t, false).size()));
  t.Commit();
}

TEST_F(VariableRecordTest, ALoopInTheBlockChainEndsTheWalk) {
  OpenNotes();
  TzvTestTransaction t(fH.BM.get());
  for (int32_t id = 1; id <= 10; ++id)
    AddNote(&t, id, 1000);
  const std::vector<TzvBlockNumber> blocks = DataBlocks(&t);
  ASSERT_EQ(blocks.size(), 3u);
  for (bool backward : {false, true}) {
    {
      // The last block links back to the first (backward: the first to the last).
      TzvBlockGuard held;
      // The guard has a scope of its own, so the block is let go before the walk reads it. In the
      // second pass the forward loop is still in place, but the backward walk follows the other
      // links and meets only the loop made for it.
      held.Block = fEngine->HeapEngine()->ReadBlockHeap(&t, blocks[backward ? 0 : 2], true, held.Method);
      zvsePut32(held.Block, backward ? 20 : 16, blocks[backward ? 2 : 0]);
    }
    EXPECT_EQ(zvseCodeOf([&] { Walk(&t, backward); }), zvrcNotHeapBlock) << backward;
    uint32_t recNo = 0;
    // Reference 1 has block number 0 and belongs to no record, so the search cannot stop early on
    // a match. It has to go round the chain until the loop is noticed.
    EXPECT_EQ(zvseCodeOf([&] { fEngine->RecNoGet(&t, 1, nullptr, recNo, backward); }), zvrcNotHeapBlock) << backward;
  }
  t.Rollback();
}

TEST_F(VariableRecordTest, DamagedSegmentFormsAreRefused) {
  AddField(TzvFieldType::zvtInt16); // record of 8 bytes; Smart form of 1 to 3 bytes
  Open(u"Variable", u"Smart");
  const TzvVariableSegmentCodec codec(fEngine->RecordLength(), fEngine->CompressionEngine(), nullptr);
  using R = TzvVariableSegmentCodec::TResult;
  struct Case {
    VBytes Segment;
    R Result;
  };
  // The first byte holds the flags and the last byte of a padded form counts the padding, itself
  // included. In the first case the payload is 9 bytes and the count 6, which leaves 3 bytes of
  // Smart data. A count of 0 is damage in a compressed form, yet the raw form in the last case
  // decodes with it, as its length is known from the record.
  const Case cases[] = {
      {{8, 0xFE, 1, 2, 0, 0, 0, 0, 0, 6}, R::Decoded},       // three bytes padded to nine
      {{8, 0xFE, 1, 2, 0, 0, 0, 0, 0}, R::Damaged},          // shorter than the smallest payload
      {{8, 0xFE, 1, 2, 0, 0, 0, 0, 0, 0}, R::Damaged},       // padding count 0
      {{8, 0xFE, 1, 2, 0, 0, 0, 0, 0, 10}, R::Damaged},      // padding count above the payload
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, R::Damaged},          // forwarder flags on a record
      {{2, 1, 2, 3, 4, 5, 6, 7}, R::Damaged},                // raw, shorter than the record
      {{10, 1, 2, 3, 4, 5, 6, 7, 8, 0}, R::Decoded},         // raw and padded
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    VBytes r = NewRecord();
    EXPECT_EQ(codec.Decode(cases[i].Segment.data(), uint16_t(cases[i].Segment.size()), r.data()), cases[i].Result)
        << i;
  }
  // A Smart form that runs on past its stated length (padding count 1 leaves 8 bytes for a 3-byte form).
  VBytes r = NewRecord();
  const VBytes over = {8, 0xFE, 1, 2, 0, 0, 0, 0, 0, 1};
  // Here the error arrives as an exception and not as a Damaged result, so a caller of Decode has
  // to be ready for both.
  EXPECT_EQ(zvseCodeOf([&] { codec.Decode(over.data(), uint16_t(over.size()), r.data()); }), zvrcIncompatibleStream);
}

// ---- forwarding ----------------------------------------------------------------------------------------------------

TEST_F(VariableRecordTest, GrowthMovesTheRecordAndKeepsItsReference) {
  OpenNotes();
  TzvTestTransaction t(fH.BM.get());
  std::vector<TzvRefNr> refs;
  for (int32_t id = 1; id <= 4; ++id)
    refs.push_back(AddNote(&t, id, 900));
  const TzvBlockNumber home = VariableBlockOfRef(refs[0]);
  for (TzvRefNr ref : refs)
    ASSERT_EQ(VariableBlockOfRef(ref), home);
  // The four records take about 3600 bytes of the 4 KB block. Even with its own 900 bytes given
  // back, the record cannot grow to 2900 there, so it has to move. Its place at home is reduced to
  // a forwarder.
  UpdateNote(&t, refs[1], 2, 2900);
  // The home segment is a 9-byte forwarder to a moved segment in another block.
  const VBytes forwarder = Segment(&t, refs[1]);
  // One flag byte and the 8-byte reference of the moved segment, stored low byte first. The loop
  // below starts at the last byte, which is the highest, and shifts the others in after it.
  ASSERT_EQ(forwarder.size(), 9u);
  EXPECT_EQ(forwarder[0], 4);
  TzvRefNr moved = 0;
  for (int i = 7; i >= 0; --i)
    moved = (moved << 8) | forwarder[1 + i];
  EXPECT_NE(VariableBlockOfRef(moved), home);
  EXPECT_EQ(Segment(&t, moved)[0] & 1, 1); // flagged as moved
  EXPECT_EQ(ReadNote(&t, refs[1]), std::make_pair(2, 2900u));
  EXPECT_EQ(Count(&t), 4u);
  // Listed once, at home, in both directions.
  std::vector<std::pair<TzvRefNr, int32_t>> expected;
  for (int32_t i = 0; i < 4; ++i)
    expected.emplace_back(refs[size_t(i)], i + 1);
  EXPECT_EQ(Walk(&t, false), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Walk(&t, true), expected);
  TzvRefNr next = 0;
  // ReadNextRecord accepts a null buffer when only the reference is wanted. A result of 0 means
  // that no record follows.
  fEngine->ReadNextRecord(&t, refs[0], next, nullptr);
  EXPECT_EQ(next, refs[1]);
  fEngine->ReadNextRecord(&t, refs[3], next, nullptr);
  EXPECT_EQ(next, 0); // the moved segment's block is never reached as a record
  // The moved segment is no reference number.
  VBytes r = Note(2, 10);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->UpdateRecord(&t, moved, r.data(), nullptr); }), zvrcInvalidRecordReference);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&t, moved, r.data()); }), zvrcInvalidRecordReference);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->DeleteRecord(&t, moved); }), zvrcInvalidRecordReference);
  uint32_t recNo = 99;
  // A reference that is not met on the walk is answered with a return code here, while reading,
  // updating or deleting through the same reference throws. The moved segment is skipped as a
  // record, so the search runs to the end of the table.
  EXPECT_EQ(fEngine->RecNoGet(&t, moved, nullptr, recNo, false), zvrcEndOfTable);
  EXPECT_EQ(fEngine->RecNoGet(&t, refs[1], nullptr, recNo, false), 0);
  EXPECT_EQ(recNo, 2u);
  EXPECT_EQ(Count(&t), 4u);
  EXPECT_EQ(DataBlocks(&t).size(), 2u);
  // Updating a moved record hands out the old one through the forwarder.
  VBytes old = NewRecord();
  VBytes grown = Note(2, 2950);
  // The old image has to be fetched from the moved segment before the new one replaces it. The
  // 2900 letters in old show that this happened, for the new body has 2950.
  fEngine->UpdateRecord(&t, refs[1], grown.data(), old.data());
  EXPECT_EQ(BodyLength(old), 2900u);
  EXPECT_EQ(ReadNote(&t, refs[1]), std::make_pair(2, 2950u));
  // Shrinking brings it home and frees the moved segment (and with it the block it had alone).
  UpdateNote(&t, refs[1], 2, 100);
  // Flags of 0 mean an ordinary compressed record, so the forwarder is gone and the reference
  // still holds. With the moved segment freed, its block is empty and leaves the chain, and the
  // count of data blocks falls from 2 to 1.
  EXPECT_EQ(Segment(&t, refs[1])[0], 0);
  EXPECT_EQ(ReadNote(&t, refs[1]), std::make_pair(2, 100u));
  EXPECT_EQ(DataBlocks(&t).size(), 1u);
  // Deleting a moved record frees both segments and counts one record.
  UpdateNote(&t, refs[2], 3, 2900);
  ASSERT_EQ(DataBlocks(&t).size(), 2u);
  fEngine->DeleteRecord(&t, refs[2]);
  EXPECT_EQ(Count(&t), 3u);
  EXPECT_EQ(DataBlocks(&t).size(), 1u);
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&t, refs[2], r.data()); }), zvrcSegmentDeleted);
  EXPECT_EQ(Walk(&t, false).size(), 3u);
  t.Commit();
}

TEST_F(VariableRecordTest, DamagedForwardersAreRefusedAfterOneHop) {
  OpenNotes();
  TzvTestTransaction t(fH.BM.get());
  std::vector<TzvRefNr> refs;
  for (int32_t id = 1; id <= 4; ++id)
    refs.push_back(AddNote(&t, id, 900));
  // Both records are moved first so that their home segments have the 9-byte forwarder size. The
  // patches then replace valid forwarders with ones of the same length, and only the target is
  // wrong.
  UpdateNote(&t, refs[0], 1, 2900);
  UpdateNote(&t, refs[1], 2, 2900);
  const auto forwardTo = [&](TzvRefNr aTarget) {
    // Nine bytes, all set to 4. The loop then overwrites bytes 1 to 8 with the target, low byte
    // first, which leaves the forwarder flag in byte 0.
    VBytes f(9, 4);
    for (int i = 0; i < 8; ++i)
      f[size_t(1 + i)] = uint8_t(uint64_t(aTarget) >> (8 * i));
    return f;
  };
  // A forwarder to another forwarder (the two could point at each other): refused, never followed further.
  Patch(&t, refs[0], forwardTo(refs[1]));
  // A forwarder to a record that was not moved.
  Patch(&t, refs[1], forwardTo(refs[2]));
  VBytes r = NewRecord();
  for (TzvRefNr ref : {refs[0], refs[1]}) {
    EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&t, ref, r.data()); }), zvrcNotHeapBlock);
    EXPECT_EQ(zvseCodeOf([&] { fEngine->DeleteRecord(&t, ref); }), zvrcNotHeapBlock);
    EXPECT_EQ(zvseCodeOf([&] { fEngine->UpdateRecord(&t, ref, r.data(), r.data()); }), zvrcNotHeapBlock);
  }
  EXPECT_EQ(zvseCodeOf([&] { Walk(&t, false); }), zvrcNotHeapBlock);
  // A forwarder to itself.
  Patch(&t, refs[0], forwardTo(refs[0]));
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&t, refs[0], r.data()); }), zvrcNotHeapBlock);
  // Flags that claim a forwarder on a segment of another length.
  Patch(&t, refs[3], {4});
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&t, refs[3], r.data()); }), zvrcNotHeapBlock);
  t.Rollback();
}

TEST_F(VariableRecordTest, RecoveryYieldsAMovedRecordOnce) {
  OpenNotes();
  {
    TzvTestTransaction t(fH.BM.get());
    for (int32_t id = 1; id <= 4; ++id)
      AddNote(&t, id, 900);
    // Starting from 0 gives the first record of the table, so the test needs no list of references
    // to find the one it moves.
    TzvRefNr first = 0;
    fEngine->ReadNextRecord(&t, 0, first, nullptr);
    UpdateNote(&t, first, 1, 2900);
    t.Commit();
  }
  std::map<int32_t, int> seen;
  const TzvRecordIterator it = [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
    // Recovery works on single blocks given as bytes, without the chain or a transaction, and the
    // iterator gets 0 in place of a reference.
    EXPECT_EQ(aRef, 0);
    ++seen[int32_t(zvseGet32(aRecord, 0))];
    return TzvRecordIteratorResult::rirContinue;
  };
  const uint32_t blocks = fFile->fiUsedBlocks;
  // Block 0 holds the header and is left out. The remaining blocks are offered whatever they
  // contain, the heap's management block among them, so the engine itself has to pick out the data
  // blocks.
  for (uint32_t n = 1; n < blocks; ++n) {
    VBytes b = fH.Block(fFile, nullptr, n);
    PzvRecordBuffer data = nullptr;
    fEngine->RecoverIterate(b.data(), n, &data, it, nullptr);
    // A block given under another number is not read.
    fEngine->RecoverIterate(b.data(), n + 1, &data, it, nullptr);
  }
  // Each id must have come up exactly once. A count of 2 would mean that the moved record was
  // reported both at home and where it lies, or that a block was accepted under the wrong number.
  EXPECT_EQ(seen, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
}

// ---- walks against a model -----------------------------------------------------------------------------------------

TEST_F(VariableRecordTest, WalksAndRecordNumbersAgreeWithAModel) {
  OpenNotes();
  std::mt19937 random(1234);
  std::map<TzvRefNr, std::pair<int32_t, uint32_t>> model;
  // About one body in four has 1500 to 2999 letters and the others fewer than 300. Updates that
  // switch between the two groups make records leave their home blocks and come back.
  const auto length = [&] { return random() % 4 == 0 ? 1500 + random() % 1500 : random() % 300; };
  TzvVariableByteFilter even([](uint8_t aId) { return aId % 2 == 0; });
  int forwarders = 0; // home segments met as forwarders: the walks did cross moved records
  // The model knows the references but not the order of the walk, which follows the block chain.
  // The forward walk therefore serves as the yardstick for all the order checks. An ASSERT that
  // fails in here leaves only the lambda, and the test goes on after the call.
  const auto check = [&](TzvBaseTransaction* aTrans) {
    ASSERT_EQ(Count(aTrans), model.size());
    const auto forward = Walk(aTrans, false);
    auto backward = Walk(aTrans, true);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, backward);
    ASSERT_EQ(forward.size(), model.size());
    for (const auto& entry : forward)
      if (Segment(aTrans, entry.first)[0] == 4) ++forwarders;
    // The neighbour reads give the same order.
    TzvRefNr ref = 0;
    for (size_t i = 0; i < forward.size(); ++i) {
      VBytes r = NewRecord();
      // The same variable is passed as start and result. It begins at 0, before the first record,
      // and returns to 0 after the last one. The loop over ReadPrevRecord depends on that, because
      // from 0 it starts at the last record.
      fEngine->ReadNextRecord(aTrans, ref, ref, r.data());
      ASSERT_EQ(ref, forward[i].first);
      ASSERT_EQ(GetInt(r, 0), model[ref].first);
      ASSERT_EQ(BodyLength(r), model[ref].second);
    }
    fEngine->ReadNextRecord(aTrans, ref, ref, nullptr);
    EXPECT_EQ(ref, 0);
    for (size_t i = forward.size(); i-- > 0;) {
      fEngine->ReadPrevRecord(aTrans, ref, ref, nullptr);
      ASSERT_EQ(ref, forward[i].first);
    }
    // Record numbers, filtered and not, both ways.
    std::vector<TzvRefNr> evens;
    for (const auto& [r, id] : forward)
      if (uint8_t(id) % 2 == 0) evens.push_back(r);
    for (bool flip : {false, true}) {
      for (size_t i = 0; i < forward.size(); ++i) {
        // With flip the numbers count from the far end. Among five records forward[4] has number 5
        // without flip and number 1 with it. RecNoSet must lead from the number back to the same
        // reference.
        const TzvRefNr r = forward[flip ? forward.size() - 1 - i : i].first;
        uint32_t recNo = 0;
        ASSERT_EQ(fEngine->RecNoGet(aTrans, r, nullptr, recNo, flip), 0);
        ASSERT_EQ(recNo, i + 1);
        TzvRefNr back = 0;
        ASSERT_EQ(fEngine->RecNoSet(aTrans, uint32_t(i + 1), back, nullptr, flip), 0);
        ASSERT_EQ(back, r);
        const bool isEven = uint8_t(model[r].first) % 2 == 0;
        // A record that exists but fails the filter has no number under that filter. This gives
        // zvrcNoCurrentRecord, which is a different answer from zvrcEndOfTable for a reference
        // that is not found.
        ASSERT_EQ(fEngine->RecNoGet(aTrans, r, &even, recNo, flip), isEven ? 0 : zvrcNoCurrentRecord);
      }
      for (size_t i = 0; i < evens.size(); ++i) {
        const TzvRefNr r = evens[flip ? evens.size() - 1 - i : i];
        uint32_t recNo = 0;
        ASSERT_EQ(fEngine->RecNoGet(aTrans, r, &even, recNo, flip), 0);
        ASSERT_EQ(recNo, i + 1);
        TzvRefNr back = 0;
        ASSERT_EQ(fEngine->RecNoSet(aTrans, uint32_t(i + 1), back, &even, flip), 0);
        ASSERT_EQ(back, r);
      }
      TzvRefNr none = 0;
      EXPECT_EQ(fEngine->RecNoSet(aTrans, uint32_t(evens.size() + 1), none, &even, flip), zvrcEndOfTable);
    }
    EXPECT_EQ(Walk(aTrans, false, &even).size(), evens.size());
  };
  int32_t nextId = 1;
  for (int round = 0; round < 6; ++round) {
    TzvTestTransaction t(fH.BM.get());
    for (int step = 0; step < 40; ++step) {
      const uint32_t op = random() % 10;
      // Four steps in ten add a record, four update one and two delete one, so the table grows on
      // the whole. An empty model forces an addition, since there would be nothing to pick.
      if (model.empty() || op < 4) {
        const int32_t id = nextId++;
        const uint32_t len = length();
        model[AddNote(&t, id, len)] = {id, len};
      } else {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        if (op < 8) {
          const uint32_t len = length();
          UpdateNote(&t, it->first, it->second.first, len);
          it->second.second = len;
        } else {
          fEngine->DeleteRecord(&t, it->first);
          model.erase(it);
        }
      }
    }
    check(&t);
    for (const auto& [ref, note] : model)
      ASSERT_EQ(ReadNote(&t, ref), note);
    t.Commit();
  }
  // The same after the file is read again from its bytes.
  fFile = fH.Reopen(fFile);
  // The access object is bound to the file pointer, which has just changed, so it is built again
  // before Reopen creates an engine from it. The checks then rest on what the file holds and not
  // on anything the earlier engine remembered.
  fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
  Reopen();
  TzvTestTransaction t(fH.BM.get());
  check(&t);
  t.Commit();
  // Without this the test could pass on data in which no record ever moved, and the forwarding
  // would go untested.
  EXPECT_GT(forwarders, 0);
}

TEST_F(VariableRecordTest, IterationBuffersAndPositions) {
  OpenNotes();
  TzvTestTransaction t(fH.BM.get());
  std::vector<TzvRefNr> refs;
  for (int32_t id = 1; id <= 5; ++id)
    refs.push_back(AddNote(&t, id, id == 3 ? 2900 : 50));
  UpdateNote(&t, refs[2], 3, 100); // grown and shrunk: back home
  UpdateNote(&t, refs[3], 4, 2900);
  UpdateNote(&t, refs[4], 5, 2900); // the last two moved
  // Without data and filter nothing is decoded.
  TzvRefNr ref = 0;
  int calls = 0;
  // A null data pointer together with no filter asks for references only. The two moved records
  // still count once each, which makes five calls.
  fEngine->Iterate(&t, ref, nullptr,
                   [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
                     EXPECT_EQ(aRecord, nullptr);
                     ++calls;
                     return TzvRecordIteratorResult::rirContinue;
                   },
                   nullptr, nullptr, false, false);
  EXPECT_EQ(calls, 5);
  // The caller's buffer is used; a walk kept at a position starts after it and stops where the iterator says.
  VBytes mine = NewRecord();
  PzvRecordBuffer data = mine.data();
  ref = refs[1];
  std::vector<int32_t> ids;
  // The two true arguments make the walk start after the given position and keep it up to date.
  // From refs[1] it delivers ids 3 and 4, then the iterator stops it and ref stays at refs[3]. The
  // backward walk from there delivers 3, 2 and 1 and ends with ref at 0.
  fEngine->Iterate(&t, ref, &data,
                   [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
                     EXPECT_EQ(aRecord, mine.data());
                     ids.push_back(int32_t(zvseGet32(aRecord, 0)));
                     return aRef == refs[3] ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
                   },
                   nullptr, nullptr, true, true);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(ref, refs[3]);
  EXPECT_EQ(BodyLength(mine), 2900u);
  ids.clear();
  ref = refs[3];
  fEngine->IterateBackward(&t, ref, &data,
                           [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
                             ids.push_back(int32_t(zvseGet32(aRecord, 0)));
                             return TzvRecordIteratorResult::rirContinue;
                           },
                           nullptr, nullptr, true, true);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(ref, 0);
  // A single record for an iterator: decoded through its forwarder into an engine buffer lent for the call.
  data = nullptr;
  PzvRecordBuffer lent = nullptr;
  const TzvRecordIterator keep = [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
    // The pointer is kept only to show that a buffer was supplied. It belongs to the engine and is
    // lent for the call, so its contents must not be read afterwards.
    lent = aRecord;
    EXPECT_EQ(aRef, refs[4]);
    EXPECT_EQ(zvseGet32(aRecord, 0), 5u);
    return TzvRecordIteratorResult::rirStop;
  };
  EXPECT_EQ(fEngine->ReadRecordForIterate(&t, refs[4], &data, keep, nullptr, nullptr), TzvRecordIteratorResult::rirStop);
  EXPECT_NE(lent, nullptr);
  EXPECT_EQ(data, nullptr);
  TzvVariableByteFilter none([](uint8_t) { return false; });
  // The filter rejects the record, so the iterator is not called: keep would have answered
  // rirStop. The engine reports rirContinue as if the record were not there.
  EXPECT_EQ(fEngine->ReadRecordForIterate(&t, refs[4], &data, keep, nullptr, &none),
            TzvRecordIteratorResult::rirContinue);
  VBytes moved = Segment(&t, refs[4]);
  TzvRefNr movedRef = 0;
  for (int i = 7; i >= 0; --i)
    movedRef = (movedRef << 8) | moved[size_t(1 + i)];
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecordForIterate(&t, movedRef, &data, keep, nullptr, nullptr); }),
            zvrcInvalidRecordReference);
  t.Commit();
}

TEST_F(VariableRecordTest, ARolledBackTransactionLeavesNoRecords) {
  OpenNotes();
  {
    TzvTestTransaction t(fH.BM.get());
    AddNote(&t, 1, 10);
    t.Commit();
  }
  {
    TzvTestTransaction t(fH.BM.get());
    for (int32_t id = 2; id <= 12; ++id)
      AddNote(&t, id, 900);
    EXPECT_EQ(Count(&t), 12u);
    t.Rollback();
    // The engine is told separately once the transaction has been undone. The same engine object
    // is used below, so its view of the count and the chain has to return to the committed state,
    // one record where there were twelve.
    fEngine->Rollback(&t);
  }
  TzvTestTransaction t(fH.BM.get());
  EXPECT_EQ(Count(&t), 1u);
  EXPECT_EQ(Walk(&t, false).size(), 1u);
  const TzvRefNr ref = AddNote(&t, 13, 900);
  EXPECT_EQ(ReadNote(&t, ref), std::make_pair(13, 900u));
  EXPECT_EQ(Count(&t), 2u);
  t.Commit();
}

// ---- descriptors and refusals --------------------------------------------------------------------------------------

TEST_F(VariableRecordTest, ReplaceAllRecordsIsNotSupported) {
  OpenNotes();
  TzvString message;
  TzvTestTransaction t(fH.BM.get());
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReplaceAllRecords(&t, [](PzvRecordBuffer) { return 0; }); }, &message),
            zvrcCapabilityNotSupported);
  EXPECT_EQ(message, u"ReplaceAllRecords is not supported by TzvVariableRecordEngine");
  t.Commit();
}

TEST_F(VariableRecordTest, CreateNeedsAHeapRecordDescriptor) {
  AddField(TzvFieldType::zvtInt32);
  fFile = fH.Create();
  fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
  // The dictionary's own record descriptor is not a heap record descriptor.
  fDict.AddRecordDescriptor();
  for (bool versioned : {false, true}) {
    TzvString message;
    EXPECT_EQ(zvseCodeOf(
                  [&] {
                    // Make is called directly, so this reaches the check in the factory itself,
                    // without the lookup of an engine by its name.
                    std::unique_ptr<TzvBaseRecordEngine> e(
                        versioned ? TzvVariableVersionedRecordEngine::Make(fDict.RecordDescriptor(), {fAccess.get()},
                                                                           nullptr)
                                  : TzvVariableRecordEngine::Make(fDict.RecordDescriptor(), {fAccess.get()}, nullptr));
                  },
                  &message),
              zvrcInvalidDescriptor);
    EXPECT_EQ(message, u"TzvHeapRecordDescriptor is required");
  }
}

TEST(VariableDescriptorCheckTest, HeapRecordDescriptorsAndBlockSizes) {
  TzvTableFileHarness harness;
  struct Case {
    const char16_t* Engine;
    int Record;            // 0 static, 1 heap without heap descriptor, 2 heap
    const char16_t* Compression; // nil: none
    int32_t Data;
    TzvResult Code;
    const char16_t* Text;
    TzvBlockSize Size;
  };
  // The last column is the block size found in the file descriptor after the check. With 4060 data
  // bytes the record still fits 4 KB blocks, 4064 raises them to 8 KB and 65500 to 64 KB. At 65510
  // the table is refused and the size stays at 4 KB. The lower-case "compressor" row shows that
  // the engine name is matched without regard to case.
  const Case cases[] = {
      {u"Variable", 0, nullptr, 10, zvrcInvalidDescriptor,
       u"Record descriptor must be a TzvHeapRecordDescriptor is required", TzvBlockSize::zvbs4k},
      {u"Variable", 1, nullptr, 10, zvrcInvalidDescriptor, u"A HeapDescriptor is required", TzvBlockSize::zvbs4k},
      {u"Variable", 2, nullptr, 10, 0, nullptr, TzvBlockSize::zvbs4k},
      {u"Variable", 2, u"Smart", 4060, 0, nullptr, TzvBlockSize::zvbs4k},   // 4,068 bytes: 4,092 usable
      {u"Variable", 2, u"Smart", 4064, 0, nullptr, TzvBlockSize::zvbs8k},   // 4,072 bytes
      {u"Variable", 2, nullptr, 65500, 0, nullptr, TzvBlockSize::zvbs64k},  // 65,504 bytes
      {u"Variable", 2, nullptr, 65510, zvrcMaxRecordSizeExceeded, nullptr, TzvBlockSize::zvbs4k},
      {u"VariableVersioned", 0, u"Compressor", 10, zvrcInvalidDescriptor,
       u"Record descriptor must be a TzvHeapRecordDescriptor", TzvBlockSize::zvbs4k},
      {u"VariableVersioned", 1, u"Compressor", 10, zvrcInvalidDescriptor, u"A HeapDescriptor is required",
       TzvBlockSize::zvbs4k},
      {u"VariableVersioned", 2, nullptr, 10, zvrcInvalidDescriptor, u"A RecordCompressionDescriptor is required",
       TzvBlockSize::zvbs4k},
      {u"VariableVersioned", 2, u"Smart", 10, zvrcInvalidDescriptor,
       u"Only \"Compressor\" RecordCompressionEngine is supported", TzvBlockSize::zvbs4k},
      {u"VariableVersioned", 2, u"compressor", 10, 0, nullptr, TzvBlockSize::zvbs4k},
      {u"VariableVersioned", 2, u"Compressor", 4064, 0, nullptr, TzvBlockSize::zvbs8k},
  };
  for (const Case& c : cases) {
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"Data", u"", TzvFieldType::zvtByteArray, c.Data, 0, false);
    // A dictionary starts with a record descriptor of the ordinary kind, so naming a variable
    // engine on it is enough to provoke the refusal.
    if (c.Record == 0) {
      dict.RecordDescriptor()->SetRecordEngine(c.Engine);
    } else {
      auto* record =
          static_cast<TzvHeapRecordDescriptor*>(dict.AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
      record->SetRecordEngine(c.Engine);
      if (c.Record == 2) {
        TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
        heap->SetHeapEngine(TzvString(VariableHeapName));
        heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(TzvString(VariableBlockHeapName));
      }
      if (c.Compression != nullptr) {
        TzvBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
        compression->SetRecordCompressionEngine(c.Compression);
        compression->SetCompressType(6);
      }
    }
    TzvString message;
    const std::string name(c.Engine, c.Engine + 8);
    EXPECT_EQ(zvseCodeOf([&] { TzvBaseRecordEngine::CheckValidFromTableDescriptor(&dict); }, &message), c.Code)
        << name << " " << c.Data << " " << std::string(message.begin(), message.end());
    if (c.Text != nullptr) {
      EXPECT_EQ(message, c.Text) << name;
    }
    // Checked for the refused descriptors too, which shows that a failed check leaves the block
    // size alone.
    EXPECT_EQ(dict.FilesDescriptor()->FileDescriptor(0)->BlockSize(), c.Size) << name << " " << c.Data;
  }
}

TEST(VariableRegistrationTest, EnginesAreRegisteredUnderTheirNames) {
  TzvTableFileHarness harness;
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"Variable"),
            &TzvVariableRecordEngine::zvClassInfo);
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"VariableVersioned"),
            &TzvVariableVersionedRecordEngine::zvClassInfo);
}

// ---- versioned records ---------------------------------------------------------------------------------------------

class VariableVersionedTest : public VariableRecordTest {
protected:
  // A table of aFields Int32 fields; the Compressor engine with zlib.
  void OpenInts(int32_t aFields) {
    // The engine must be gone before the fields it was built from are cleared. One test calls this
    // for several field counts in turn, and each call ends in a new file.
    fEngine.reset();
    Fields()->Clear(false);
    for (int32_t i = 0; i < aFields; ++i)
      AddField(TzvFieldType::zvtInt32);
    Open(u"VariableVersioned", u"Compressor", 6);
  }
  // Appends an Int32 field the way a table's add-field does it, and opens the engine again.
  void AppendField() {
    fEngine.reset();
    // The original count is taken before the field is added and put back afterwards, so the new
    // field counts as appended. The number of appended fields is the table's version: 3 original
    // fields and 4 in all give version 1. Records already stored are not touched.
    const int32_t original = Fields()->OriginalFieldCount();
    AddField(TzvFieldType::zvtInt32);
    Fields()->SetOriginalFieldCount(original);
    Reopen();
  }
  // A versioned segment starts with a 16-bit word, with the flags in its low byte and the version
  // of the record's layout in its high byte, here byte 1.
  uint8_t StoredVersion(TzvBaseTransaction* aTrans, TzvRefNr aRef) { return Segment(aTrans, aRef)[1]; }
};

TEST_F(VariableVersionedTest, OldRecordsReadWithAppendedFieldsNull) {
  struct Case {
    int32_t Fields;
    bool Compressible; // zeros compress; a record of random values is stored raw
  };
  // The counts 32 and 33 lie on either side of a boundary of the NULL bitmap: 32 bits fill four
  // bytes, and the field appended to a 32-field table is the first that needs a fifth.
  const Case cases[] = {{1, false}, {3, false}, {3, true}, {32, true}, {33, true}, {33, false}};
  std::mt19937 random(9);
  for (const Case& c : cases) {
    OpenInts(c.Fields);
    TzvRefNr ref = 0;
    VBytes r = NewRecord();
    {
      TzvTestTransaction t(fH.BM.get());
      // Even fields and the last one get a value, and the others stay NULL. With 3 fields that
      // sets 0 and 2 and leaves 1 NULL. With 32 the last field has the odd number 31 and is set as
      // well, so the field just before the appended one is always filled.
      for (int32_t f = 0; f < c.Fields; ++f)
        if (f % 2 == 0 || f == c.Fields - 1)
          SetInt(r, f, c.Compressible ? 0 : int32_t(random()));
        else if (!c.Compressible)
          zvsePut32(Field(r, f), 0, random()); // stale bytes in a NULL field
      fEngine->AddRecord(&t, ref, r.data());
      EXPECT_EQ(Segment(&t, ref)[0] & 2, c.Compressible ? 0 : 2) << c.Fields;
      t.Commit();
    }
    // The buffer r is in the old layout, so its values are taken out before AppendField changes
    // the descriptor that the field helpers use.
    std::vector<bool> wasNull;
    std::vector<int32_t> values;
    for (int32_t f = 0; f < c.Fields; ++f) {
      wasNull.push_back(IsNull(r, f));
      values.push_back(GetInt(r, f));
    }
    AppendField();
    TzvTestTransaction t(fH.BM.get());
    VBytes back = NewRecord();
    // A pattern that is neither zero nor a fresh record. If ReadRecord left the appended field or
    // its NULL mark unwritten, the remains of 0x77 would show in the checks below.
    std::memset(back.data(), 0x77, back.size());
    fEngine->ReadRecord(&t, ref, back.data());
    for (int32_t f = 0; f < c.Fields; ++f) {
      EXPECT_EQ(IsNull(back, f), wasNull[size_t(f)]) << c.Fields << " field " << f;
      if (!wasNull[size_t(f)]) {
        EXPECT_EQ(GetInt(back, f), values[size_t(f)]) << c.Fields << " field " << f;
      }
    }
    EXPECT_TRUE(IsNull(back, c.Fields)) << c.Fields;
    EXPECT_EQ(GetInt(back, c.Fields), 0) << c.Fields;
    // Reading converts the record in the caller's buffer only. The stored segment keeps version 0
    // until an update writes it anew.
    EXPECT_EQ(StoredVersion(&t, ref), 0) << c.Fields;
    // An update writes the record in the current layout.
    SetInt(back, c.Fields, 42);
    fEngine->UpdateRecord(&t, ref, back.data(), nullptr);
    EXPECT_EQ(StoredVersion(&t, ref), 1) << c.Fields;
    VBytes again = NewRecord();
    fEngine->ReadRecord(&t, ref, again.data());
    // Only the record itself is compared, because the four spare bytes differ: back still has the
    // 0x77 filling there and again has zeros.
    const size_t length = size_t(Fields()->RecordLength());
    EXPECT_EQ(VBytes(again.begin(), again.begin() + length), VBytes(back.begin(), back.begin() + length)) << c.Fields;
    t.Commit();
  }
}

TEST_F(VariableVersionedTest, AForwarderIsTenBytesWithTheWordFour) {
  AddField(TzvFieldType::zvtInt32);
  AddField(TzvFieldType::zvtNullString, 3000);
  Open(u"VariableVersioned", u"Compressor", 6);
  TzvTestTransaction t(fH.BM.get());
  // Random letters compress to about two thirds: five such records nearly fill a block.
  std::vector<TzvRefNr> refs;
  for (int32_t id = 1; id <= 5; ++id)
    refs.push_back(AddNote(&t, id, 1000));
  ASSERT_EQ(VariableBlockOfRef(refs[0]), VariableBlockOfRef(refs[4]));
  // At about two thirds of 3000 letters, the record needs far more than its old place and the
  // little room left in the block, so it moves and leaves a forwarder.
  UpdateNote(&t, refs[2], 3, 3000);
  const VBytes forwarder = Segment(&t, refs[2]);
  // The flags take a 16-bit word in this engine, so the forwarder has 2 + 8 = 10 bytes where the
  // plain variable engine has 9.
  ASSERT_EQ(forwarder.size(), 10u);
  EXPECT_EQ(U16(forwarder, 0), 4);
  EXPECT_EQ(ReadNote(&t, refs[2]), std::make_pair(3, 3000u));
  EXPECT_EQ(Walk(&t, false).size(), 5u);
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReplaceAllRecords(&t, [](PzvRecordBuffer) { return 0; }); }, &message),
            zvrcCapabilityNotSupported);
  EXPECT_EQ(message, u"ReplaceAllRecords is not supported by TzvVariableVersionedRecordEngine");
  t.Commit();
}

TEST_F(VariableVersionedTest, AVersionAboveTheTablesIsRefused) {
  OpenInts(3);
  TzvTestTransaction t(fH.BM.get());
  VBytes r = NewRecord();
  TzvRefNr ref = 0;
  fEngine->AddRecord(&t, ref, r.data());
  VBytes s = Segment(&t, ref);
  s[1] = 1; // version 1 in a table of version 0
  // Only the first two bytes are written back, so the compressed data stays intact and the version
  // number is the sole reason for the refusal.
  Patch(&t, ref, VBytes(s.begin(), s.begin() + 2));
  TzvString message;
  EXPECT_EQ(zvseCodeOf([&] { fEngine->ReadRecord(&t, ref, r.data()); }, &message), zvrcIncompatibleStream);
  // Searching backward from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(message.rfind(u"Damaged compressed data: ", 0), 0u);
  t.Rollback();
}

TEST_F(VariableVersionedTest, OnlyPlainFieldsCanBeAppended) {
  OpenInts(2);
  auto* versioned = static_cast<TzvVariableVersionedRecordEngine*>(fEngine.get());
  // A null descriptor is answered with false and not with an exception.
  EXPECT_FALSE(versioned->CanAddField(nullptr));
  TzvFieldDescriptor* plain = Fields()->AddField(u"Plain", u"", TzvFieldType::zvtInt32, 0, 0, false);
  EXPECT_TRUE(versioned->CanAddField(plain));
  TzvFieldDescriptor* required = Fields()->AddField(u"Required", u"", TzvFieldType::zvtInt32, 0, 0, true);
  EXPECT_FALSE(versioned->CanAddField(required));
  TzvFieldDescriptor* withDefault = Fields()->AddField(u"Default", u"", TzvFieldType::zvtInt32, 0, 0, false);
  withDefault->AddDefaultValue();
  EXPECT_FALSE(versioned->CanAddField(withDefault));
  TzvFieldDescriptor* validated = Fields()->AddField(u"Valid", u"", TzvFieldType::zvtInt32, 0, 0, false);
  // The field has no actual rule yet. The mere presence of a validations object is enough for the
  // refusal, just as an added default value is.
  validated->AddValidations();
  EXPECT_FALSE(versioned->CanAddField(validated));
  // The plain variable engine never appends.
  EXPECT_FALSE(fEngine->TzvBaseRecordEngine::CanAddField(plain));
  // The fields were added behind the open engine's back, so it no longer matches the dictionary
  // and is dropped at once.
  fEngine.reset();
}

} // namespace

namespace {

TEST(VariableVersionedLayoutTest, AtMost255FieldsCanBeAppended) {
  TzvTableFileHarness harness;
  TzvDataDictionary dict;
  TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
  for (int32_t i = 0; i < 256; ++i)
    fields->AddField(u"F" + zvIntToDecStr(i), u"", TzvFieldType::zvtByte, 0, 0, false);
  // With 256 fields and 1 original, 255 count as appended. That is the highest version that fits
  // the one byte of the flag word, and shifted there it gives 0xFF00.
  fields->SetOriginalFieldCount(1);
  const TzvVariableVersionedLayout layout(fields);
  EXPECT_EQ(layout.CurrentVersion(), 255);
  EXPECT_EQ(layout.CurrentVersionFlags(), 0xFF00);
  fields->AddField(u"F256", u"", TzvFieldType::zvtByte, 0, 0, false);
  // The 257th field makes 256 appended ones, one more than the version byte can hold, so the
  // layout cannot be built.
  EXPECT_THROW(TzvVariableVersionedLayout{fields}, ERangeError);
  // A stored original count above the fields is refused too.
  fields->SetOriginalFieldCount(300);
  EXPECT_THROW(TzvVariableVersionedLayout{fields}, ERangeError);
}

} // namespace
