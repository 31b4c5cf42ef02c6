// The journal engines: the bytes a fail-safe commit writes, and the recovery of a folder's journals (one table of
// cases over real files), with the rules that keep recovery inside its folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllPlatformInterface.h"
#include "zvllStringList.h"
#include "zvplFile.h"
#include "zvseAllEngines.h"
#include "zvseJournalEngine.h"
#include "zvseTableFileHarness.h"
#include "zvsdDataDictionary.h"
#include "zvsrBufferManagerObjects.h"
#include "zvsrTestDoubles.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
}

// One entry of a journal as parsed back from its bytes.
struct TParsedEntry {
  std::string Signature;
  uint32_t Block;
  uint8_t SizeCode;
  uint8_t Kind;
  uint16_t Reserved;
  std::string Name;
  bool NamePaddedWithZeros;
  std::vector<uint8_t> Image;
};

struct TParsedJournal {
  std::string Signature;
  uint32_t Flag = 0;
  uint32_t Kind = 0;
  uint64_t Use = 0;       // the reusable form's use number (header), and the seal's
  int64_t HeaderSealAt = -1; // the reusable form's seal offset in its header
  uint64_t SealUse = 0;
  std::vector<TParsedEntry> Entries;
  bool Exact = false; // every byte belongs to the header, an entry or the seal
  // The seal after the last entry: its entry count and offset, and whether its CRC matches the journal's bytes.
  bool Sealed = false;
  uint32_t SealCount = 0;
  int64_t SealOffset = -1;
  bool SealCrcMatches = false;
};

// The CRC a seal at aOffset of aBytes must carry: the entries, then the header, then the seal's first 16 bytes.
uint32_t ExpectedSealCrc(const std::vector<uint8_t>& aBytes, std::size_t aOffset) {
  uLong crc = crc32(0L, aBytes.data() + 12, uInt(aOffset - 12));
  crc = crc32(crc, aBytes.data(), 12);
  return uint32_t(crc32(crc, aBytes.data() + aOffset, 16));
}

// The CRC a seal of the reusable form at aOffset of aBytes must carry: the entries, the 32-byte header, the seal's
// first 24 bytes.
uint32_t ExpectedReusableSealCrc(const std::vector<uint8_t>& aBytes, std::size_t aOffset) {
  uLong crc = crc32(0L, aBytes.data() + 32, uInt(aOffset - 32));
  crc = crc32(crc, aBytes.data(), 32);
  return uint32_t(crc32(crc, aBytes.data() + aOffset, 24));
}

// aJournal with a seal appended that checks out.
std::vector<uint8_t> Sealed(std::vector<uint8_t> aJournal, uint32_t aEntries) {
  const std::size_t at = aJournal.size();
  aJournal.insert(aJournal.end(), {'Z', 'V', 'J', 'S'});
  aJournal.resize(at + 20, 0);
  zvWriteUInt32LE(aJournal.data() + at + 4, aEntries);
  zvWriteInt64LE(aJournal.data() + at + 8, int64_t(at));
  zvWriteUInt32LE(aJournal.data() + at + 16, ExpectedSealCrc(aJournal, at));
  return aJournal;
}

TParsedJournal Parse(const std::vector<uint8_t>& aBytes) {
  TParsedJournal j;
  if (aBytes.size() < 12) return j;
  j.Signature.assign(aBytes.begin(), aBytes.begin() + 4);
  j.Flag = zvReadUInt32LE(aBytes.data() + 4);
  j.Kind = zvReadUInt32LE(aBytes.data() + 8);
  const bool reusable = j.Signature == "ZVJU";
  std::size_t at = 12;
  if (reusable) {
    if (aBytes.size() < 32) return j;
    j.Use = zvReadUInt64LE(aBytes.data() + 12);
    j.HeaderSealAt = zvReadInt64LE(aBytes.data() + 20);
    at = 32;
  }
  while (at + 268 <= aBytes.size()) {
    const uint8_t* h = aBytes.data() + at;
    TParsedEntry e;
    e.Signature.assign(h, h + 4);
    e.Block = zvReadUInt32LE(h + 4);
    e.SizeCode = h[8];
    e.Kind = h[9];
    e.Reserved = uint16_t(h[10] | (h[11] << 8));
    e.Name.assign(reinterpret_cast<const char*>(h + 13), h[12]);
    e.NamePaddedWithZeros = std::all_of(h + 13 + h[12], h + 268, [](uint8_t b) { return b == 0; });
    if (e.Signature != "ZVJR") break;
    const std::size_t size = std::size_t(zvBlockSizeBytes[std::min<uint8_t>(e.SizeCode, 5)]);
    if (at + 268 + size > aBytes.size()) break;
    e.Image.assign(h + 268, h + 268 + size);
    j.Entries.push_back(std::move(e));
    at += 268 + size;
  }
  if (reusable) {
    // The seal lies where the header says; a file reused by a longer commit goes on past it.
    if (j.HeaderSealAt >= 32 && std::size_t(j.HeaderSealAt) + 28 <= aBytes.size() &&
        std::memcmp(aBytes.data() + j.HeaderSealAt, "ZVJS", 4) == 0) {
      const uint8_t* seal = aBytes.data() + j.HeaderSealAt;
      j.Sealed = true;
      j.SealCount = zvReadUInt32LE(seal + 4);
      j.SealOffset = zvReadInt64LE(seal + 8);
      j.SealUse = zvReadUInt64LE(seal + 16);
      j.SealCrcMatches = zvReadUInt32LE(seal + 24) == ExpectedReusableSealCrc(aBytes, std::size_t(j.HeaderSealAt));
      j.Exact = at == std::size_t(j.HeaderSealAt) && at + 28 == aBytes.size();
    }
    return j;
  }
  if (at + 20 == aBytes.size() && std::memcmp(aBytes.data() + at, "ZVJS", 4) == 0) {
    j.Sealed = true;
    j.SealCount = zvReadUInt32LE(aBytes.data() + at + 4);
    j.SealOffset = zvReadInt64LE(aBytes.data() + at + 8);
    j.SealCrcMatches = zvReadUInt32LE(aBytes.data() + at + 16) == ExpectedSealCrc(aBytes, at);
    at += 20;
  }
  j.Exact = at == aBytes.size();
  return j;
}

// A journal of class T that keeps copies of its file's bytes after its preparation, before its retirement and
// after it (aRetired, when given), and whether recovery would have replayed the file before and after retiring.
template <class T> class TCapturingJournal : public T {
public:
  TCapturingJournal(const TzvString& aName, std::vector<uint8_t>* aPrepared, std::vector<uint8_t>* aFinal,
                    std::vector<uint8_t>* aRetired = nullptr, std::pair<bool, bool>* aLive = nullptr)
      : T(aName), fPrepared(aPrepared), fFinal(aFinal), fRetired(aRetired), fLive(aLive) {}
  void PrepareJournal() override {
    T::PrepareJournal();
    *fPrepared = ReadAll(zvStringToUtf8(this->FileName()));
  }
  void Retire() override {
    const std::string path = zvStringToUtf8(this->FileName());
    *fFinal = ReadAll(path);
    if (fLive != nullptr) fLive->first = Tzv1xJournalEngine::IsLiveJournal(path);
    T::Retire();
    if (fRetired != nullptr) *fRetired = ReadAll(path);
    if (fLive != nullptr) fLive->second = Tzv1xJournalEngine::IsLiveJournal(path);
  }

private:
  std::vector<uint8_t>* fPrepared;
  std::vector<uint8_t>* fFinal;
  std::vector<uint8_t>* fRetired;
  std::pair<bool, bool>* fLive;
};

// ---- the bytes a commit writes -------------------------------------------------------------------------------------

class JournalWriting : public ::testing::Test {
protected:
  void SetUp() override {
    TzvTestHeaderFactory::Register();
    fTable = std::make_unique<TzvMemoryBlockFile>(fBM.get(), Temp.FileName(u"t.dat"));
    fTable->PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, 5, 47500, 3));
    for (uint32_t n = 1; n < 5; ++n)
      fTable->PutBlock(n, zvTestBlockImage(4096, n, uint8_t(0x10 + n)));
    TzvReleaseMethod release;
    PzvBlock block = nullptr;
    bool readOnly = false;
    ASSERT_EQ(fBM->AddFile(fTable.get(), nullptr, {}, false, release, block, readOnly), 0u);
    release(block);
    fBefore = fTable->Bytes;
  }
  void TearDown() override {
    fBM->RemoveFile(fTable.get());
    fTable.reset();
    fBM.reset();
    TzvTestHeaderFactory::Unregister();
  }

  // Changes blocks 1, 2 and 3 and creates block 6 in one transaction with aJournal, and commits it.
  void CommitThreeChangesAndOneNewBlock(TzvBaseJournalEngine* aJournal) {
    TzvTestTransaction trans(fBM.get());
    trans.btJournal = aJournal;
    for (TzvBlockNumber n : {1u, 2u, 3u})
      zvWriteBlockFill(fBM.get(), fTable.get(), &trans, n, uint8_t(0xA0 + n));
    TzvReleaseMethod release;
    PzvBlock image = fBM->AddBlock(fTable.get(), &trans, 6, release);
    zvSetBlockSignature(image, zvMakeSignature("DATA"));
    zvSetBlockThisBlock(image, 6);
    std::memset(image + zvcBlockCommonHeaderSize, 0xA6, 4096 - zvcBlockCommonHeaderSize);
    release(image);
    fLSN = trans.btLSN;
    trans.Commit();
  }

  std::vector<uint8_t> OldBlock(TzvBlockNumber aNumber) const {
    return std::vector<uint8_t>(fBefore.begin() + aNumber * 4096, fBefore.begin() + (aNumber + 1) * 4096);
  }

  TzvTestTempFolder Temp{"zvJournal"};
  std::unique_ptr<TzvBufferManager> fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  std::unique_ptr<TzvMemoryBlockFile> fTable;
  std::vector<uint8_t> fBefore;
  TzvLSN fLSN = 0;
  std::vector<uint8_t> fPrepared, fFinal;
};

TEST_F(JournalWriting, ARollbackJournalHoldsTheOldImageOfEveryChangedBlockThatExisted) {
  const TzvString name = Temp.FileName(u"1.n$2");
  std::vector<uint8_t> retired;
  std::pair<bool, bool> live{false, true};
  CommitThreeChangesAndOneNewBlock(
      new TCapturingJournal<Tzv1xRollbackJournalEngine>(name, &fPrepared, &fFinal, &retired, &live));
  const TParsedJournal prepared = Parse(fPrepared);
  EXPECT_EQ(prepared.Signature, "ZVJU");
  EXPECT_EQ(prepared.Flag, zvcJournalFree) << "not live while it is written";
  EXPECT_EQ(prepared.Kind, 2u);
  EXPECT_EQ(prepared.Use, 1u);
  EXPECT_EQ(fPrepared.size(), 32u);
  EXPECT_TRUE(prepared.Entries.empty());
  const TParsedJournal j = Parse(fFinal);
  EXPECT_EQ(j.Signature, "ZVJU");
  EXPECT_EQ(j.Flag, zvcJournalSealed);
  EXPECT_EQ(j.Kind, 2u);
  EXPECT_EQ(j.Use, 1u);
  EXPECT_TRUE(j.Exact);
  ASSERT_EQ(j.Entries.size(), 3u) << "no entry for the block the commit created";
  EXPECT_EQ(fFinal.size(), 32u + 3u * (268u + 4096u) + 28u);
  EXPECT_TRUE(j.Sealed);
  EXPECT_EQ(j.SealCount, 3u);
  EXPECT_EQ(j.SealOffset, int64_t(32u + 3u * (268u + 4096u)));
  EXPECT_EQ(j.HeaderSealAt, j.SealOffset);
  EXPECT_EQ(j.SealUse, 1u);
  EXPECT_TRUE(j.SealCrcMatches);
  for (std::size_t i = 0; i < 3; ++i) {
    const TParsedEntry& e = j.Entries[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.Signature, "ZVJR");
    EXPECT_EQ(e.Block, uint32_t(i + 1));
    EXPECT_EQ(e.SizeCode, 0);
    EXPECT_EQ(e.Kind, 0xFF);
    EXPECT_EQ(e.Reserved, 0);
    EXPECT_EQ(e.Name, Temp.File("t.dat"));
    EXPECT_TRUE(e.NamePaddedWithZeros);
    EXPECT_EQ(e.Image, OldBlock(e.Block));
  }
  // Retired by its header alone: free under the next use number, the entries and the seal of the use still there.
  EXPECT_TRUE(live.first) << "live until the tables were written";
  EXPECT_FALSE(live.second) << "dead by its content once retired";
  ASSERT_EQ(retired.size(), fFinal.size());
  const TParsedJournal r = Parse(retired);
  EXPECT_EQ(r.Flag, zvcJournalFree);
  EXPECT_EQ(r.Use, 2u);
  EXPECT_EQ(r.HeaderSealAt, j.SealOffset);
  EXPECT_EQ(r.SealUse, 1u);
  EXPECT_TRUE(std::equal(retired.begin() + 32, retired.end(), fFinal.begin() + 32));
  EXPECT_FALSE(fs::exists(zvStringToUtf8(name))) << "an engine freed after its retirement removes its file";
}

// One use of a journal shared by several commits (a commit group): a block added again keeps its first image before
// (the image before the whole group), and the entries added after a mark are taken out by a rewind (a member that
// failed before it changed a block): the seal then covers exactly what was kept.
TEST_F(JournalWriting, AUseKeepsEachBlocksFirstImageBeforeAndARewindTakesOutTheLastEntries) {
  const TzvString name = Temp.FileName(u"1.n$2");
  std::vector<uint8_t> retired;
  auto* journal = new TCapturingJournal<Tzv1xRollbackJournalEngine>(name, &fPrepared, &fFinal, &retired);
  TzvTestTransaction trans(fBM.get());
  for (TzvBlockNumber n : {1u, 2u})
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, n, uint8_t(0xB0 + n));
  TzvReadOnlyBlock* blocks[3] = {};
  for (TzvReadOnlyBlock* b = trans.btTransBlockListHead; b != nullptr; b = b->robTransNext)
    if (b->robBlockNum < 3) blocks[b->robBlockNum] = b;
  ASSERT_NE(blocks[1], nullptr);
  ASSERT_NE(blocks[2], nullptr);
  fBM->Lock();
  journal->PrepareJournal();
  journal->AddBlock(&trans, blocks[1]);
  journal->AddBlock(&trans, blocks[1]);
  const Tzv1xJournalEngine::TMark mark = journal->Mark();
  journal->AddBlock(&trans, blocks[2]);
  journal->Rewind(mark);
  journal->FinalizeJournal();
  journal->Retire();
  fBM->Unlock();
  const TParsedJournal j = Parse(fFinal);
  ASSERT_EQ(j.Entries.size(), 1u) << "block 1 once, block 2 taken out again";
  EXPECT_EQ(j.Entries[0].Block, 1u);
  EXPECT_EQ(j.Entries[0].Image, OldBlock(1));
  EXPECT_TRUE(j.Sealed);
  EXPECT_EQ(j.SealCount, 1u);
  EXPECT_EQ(j.SealOffset, int64_t(32u + 268u + 4096u));
  EXPECT_TRUE(j.SealCrcMatches);
  delete journal;
  trans.Rollback();
}

// The form a group of commits writes: the default class asked to roll forward holds the images the commit leaves
// (kind 3, as the write-back puts them on disk, the stamped header last), and its retirement is written without a
// sync. It stays pending until the file's next seal is synced, or until a write in its folder (not elsewhere) syncs
// it first (a group's leader, syncing the others beside its seal, leaves its own journal's alone); an engine freed
// with it pending makes it durable before its file goes.
TEST_F(JournalWriting, ARollForwardJournalHoldsTheNewImagesAndItsRetirementWaitsForTheNextSync) {
  const std::size_t pending = TzvBaseJournalEngine::PendingRetirements();
  const TzvString name = Temp.FileName(u"1.n$2");
  std::vector<uint8_t> retired;
  std::pair<bool, bool> live{false, true};
  auto* journal = new TCapturingJournal<Tzv1xRollbackJournalEngine>(name, &fPrepared, &fFinal, &retired, &live);
  journal->RollForward(true);
  EXPECT_TRUE(journal->HoldsAfterImages());
  CommitThreeChangesAndOneNewBlock(journal);
  const TParsedJournal j = Parse(fFinal);
  EXPECT_EQ(j.Kind, zvcJournalRollForward);
  EXPECT_EQ(j.Flag, zvcJournalSealed);
  EXPECT_TRUE(j.Exact);
  EXPECT_TRUE(j.Sealed && j.SealCrcMatches);
  std::vector<uint32_t> blocks;
  for (const TParsedEntry& e : j.Entries) {
    SCOPED_TRACE(e.Block);
    blocks.push_back(e.Block);
    EXPECT_EQ(e.Kind, zvcJournalAfterImage);
    EXPECT_EQ(e.Image, fTable->DiskBlock(e.Block));
  }
  EXPECT_EQ(blocks, (std::vector<uint32_t>{1, 2, 3, 6, 0}));
  EXPECT_TRUE(live.first);
  EXPECT_FALSE(live.second) << "dead by its content once retired";
  EXPECT_EQ(Parse(retired).Kind, zvcJournalRollForward);
  EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending) << "the engine's end made it durable";
  EXPECT_FALSE(fs::exists(zvStringToUtf8(name)));

  // Two uses of one engine: each seal's sync makes the retirement before it durable.
  auto* reused = new Tzv1xRollbackJournalEngine(Temp.FileName(u"2.n$2"));
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 1, 0xC1);
  TzvReadOnlyBlock* block = trans.btTransBlockListHead;
  ASSERT_NE(block, nullptr);
  fBM->Lock();
  for (int use = 1; use <= 2; ++use) {
    SCOPED_TRACE(use);
    reused->RollForward(true);
    reused->PrepareJournal();
    reused->AddBlock(&trans, block);
    reused->FinalizeJournal();
    EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending);
    reused->Retire();
    EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending + 1);
    EXPECT_TRUE(reused->ReadyForReuse());
  }
  TzvBaseJournalEngine::SyncPendingRetirements(zvUtf8ToString(fs::path(Temp.Path()).parent_path().parent_path().string() + "/x"));
  EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending + 1) << "a write in another folder";
  // A group's leader syncs the other files' retirements beside its own journal's seal, which makes its own durable.
  if (pending == 0) {
    EXPECT_FALSE(TzvBaseJournalEngine::OtherRetirementsPending(reused));
  }
  EXPECT_TRUE(TzvBaseJournalEngine::OtherRetirementsPending(nullptr));
  TzvBaseJournalEngine::SyncPendingRetirements(Temp.FileName(u"t.dat"), reused);
  EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending + 1) << "its own left to its next seal";
  TzvBaseJournalEngine::SyncPendingRetirements(Temp.FileName(u"t.dat"));
  EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending) << "a write in its folder";
  // A use without the request writes the class's own kind again.
  reused->PrepareJournal();
  EXPECT_FALSE(reused->HoldsAfterImages());
  reused->Retire();
  EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending) << "synced at once";
  fBM->Unlock();
  delete reused;
  trans.Rollback();
}

// A commit's write-back makes a retirement still pending in its file's folder durable before it writes: a replay
// of that journal would put its images back over the commit. Twice, with one journal used again.
TEST_F(JournalWriting, ACommitsWriteBackMakesAPendingRetirementOfItsFolderDurable) {
  const std::size_t pending = TzvBaseJournalEngine::PendingRetirements();
  auto* journal = new Tzv1xRollbackJournalEngine(Temp.FileName(u"3.n$2"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    {
      TzvTestTransaction used(fBM.get());
      zvWriteBlockFill(fBM.get(), fTable.get(), &used, 1, uint8_t(0xD0 + round));
      fBM->Lock();
      journal->RollForward(true);
      journal->PrepareJournal();
      journal->AddBlock(&used, used.btTransBlockListHead);
      journal->FinalizeJournal();
      journal->Retire();
      fBM->Unlock();
      used.Rollback();
    }
    ASSERT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending + 1);
    TzvTestTransaction trans(fBM.get());
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, TzvBlockNumber(1 + round), uint8_t(0xE0 + round));
    trans.Commit();
    EXPECT_EQ(TzvBaseJournalEngine::PendingRetirements(), pending) << "the write-back left the retirement pending";
    EXPECT_EQ(fTable->DiskBlock(TzvBlockNumber(1 + round))[100], uint8_t(0xE0 + round));
  }
  delete journal;
}

// A journal that rolls forward serves a group of commits with one entry per block: a later image of a block already
// in the use is written over its entry in place (the last image wins), the seal covers the entries as they end up,
// and a recovery writes the last images. A rewind is only sound while nothing was written over since its mark.
TEST_F(JournalWriting, ARollForwardUseKeepsOneEntryPerBlockWithItsLastImage) {
  const std::string path = Temp.File("1.n$2");
  auto* journal = new Tzv1xRollbackJournalEngine(zvUtf8ToString(path));
  TzvTestTransaction trans(fBM.get());
  const auto block = [&trans](TzvBlockNumber aNumber) {
    for (TzvReadOnlyBlock* b = trans.btTransBlockListHead; b != nullptr; b = b->robTransNext)
      if (b->robBlockNum == aNumber) return b;
    return static_cast<TzvReadOnlyBlock*>(nullptr);
  };
  for (TzvBlockNumber n : {1u, 2u})
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, n, uint8_t(0xC0 + n));
  ASSERT_NE(block(1), nullptr);
  ASSERT_NE(block(2), nullptr);
  journal->RollForward(true);
  fBM->Lock();
  journal->PrepareJournal();
  journal->AddBlock(&trans, block(1));
  journal->AddBlock(&trans, block(2));
  const Tzv1xJournalEngine::TMark first = journal->Mark();
  fBM->Unlock();
  // A later commit of the group changes block 1 again and adds block 3.
  zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 1, 0xD1);
  zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 3, 0xD3);
  ASSERT_NE(block(3), nullptr);
  const std::vector<uint8_t> last1 = zvReadBlockCopy(fBM.get(), fTable.get(), &trans, 1);
  fBM->Lock();
  journal->AddBlock(&trans, block(3));
  EXPECT_EQ(journal->RewrittenSince(first), 0u);
  const Tzv1xJournalEngine::TMark second = journal->Mark();
  journal->AddBlock(&trans, block(1));
  EXPECT_EQ(journal->RewrittenSince(first), 1u) << "block 1's entry written over";
  EXPECT_EQ(journal->RewrittenSince(second), 1u);
  EXPECT_EQ(journal->Mark().End, second.End) << "nothing appended for block 1";
  journal->FinalizeJournal();
  fBM->Unlock();

  const TParsedJournal j = Parse(ReadAll(path));
  EXPECT_EQ(j.Kind, zvcJournalRollForward);
  EXPECT_TRUE(j.Exact);
  EXPECT_TRUE(j.Sealed && j.SealCrcMatches) << "the seal covers the entry written over";
  EXPECT_EQ(j.SealCount, 3u);
  ASSERT_EQ(j.Entries.size(), 3u);
  EXPECT_EQ(j.Entries[0].Block, 1u);
  EXPECT_EQ(j.Entries[1].Block, 2u);
  EXPECT_EQ(j.Entries[2].Block, 3u);
  for (const TParsedEntry& e : j.Entries)
    EXPECT_EQ(e.Kind, zvcJournalAfterImage);
  EXPECT_EQ(j.Entries[0].Image, last1) << "the last image of block 1";
  EXPECT_EQ(j.Entries[0].Image[zvcBlockCommonHeaderSize], 0xD1);
  EXPECT_EQ(j.Entries[1].Image[zvcBlockCommonHeaderSize], 0xC2);
  EXPECT_TRUE(Tzv1xJournalEngine::IsLiveJournal(path));

  // A crash now: recovery replays a copy of the journal (the engine still holds its own file) over the table as it
  // stood before, and every block holds its last image.
  WriteAll(Temp.File("t.dat"), fBefore);
  WriteAll(Temp.File("9.n$2"), ReadAll(path));
  EXPECT_TRUE(Tzv1xJournalEngine::CheckAs(2, u"Db", Temp.PathString()));
  const std::vector<uint8_t> after = ReadAll(Temp.File("t.dat"));
  ASSERT_GE(after.size(), 4u * 4096u);
  EXPECT_TRUE(std::equal(last1.begin(), last1.end(), after.begin() + 4096)) << "block 1 as the later commit left it";
  EXPECT_EQ(after[2 * 4096 + zvcBlockCommonHeaderSize], 0xC2);
  EXPECT_EQ(after[3 * 4096 + zvcBlockCommonHeaderSize], 0xD3);
  EXPECT_FALSE(fs::exists(Temp.File("9.n$2")));
  fBM->Lock();
  journal->Retire();
  fBM->Unlock();
  delete journal;
  trans.Rollback();
}

// A later journal carries the images of a live earlier one for the blocks it does not hold itself, by the table
// file's name and block number, after its own entries and under its own seal, while the images of groups whose
// tables were synced already are left behind; replayed alone, the later journal then writes every block's newest
// image.
TEST_F(JournalWriting, ALaterJournalCarriesTheLiveImagesOfAnEarlierOneItDoesNotHold) {
  TzvTestTransaction trans(fBM.get());
  const auto block = [&trans](TzvBlockNumber aNumber) {
    for (TzvReadOnlyBlock* b = trans.btTransBlockListHead; b != nullptr; b = b->robTransNext)
      if (b->robBlockNum == aNumber) return b;
    return static_cast<TzvReadOnlyBlock*>(nullptr);
  };
  const auto journalOf = [&](const char* aName, std::initializer_list<TzvBlockNumber> aBlocks) {
    auto* journal = new Tzv1xRollbackJournalEngine(zvUtf8ToString(Temp.File(aName)));
    journal->RollForward(true);
    fBM->Lock();
    journal->PrepareJournal();
    for (TzvBlockNumber n : aBlocks)
      journal->AddBlock(&trans, block(n));
    fBM->Unlock();
    return journal;
  };
  const auto seal = [&](Tzv1xJournalEngine* aJournal, const Tzv1xJournalEngine* aOlder, uint64_t aOrigin,
                        uint64_t aLiveFrom) {
    fBM->Lock();
    aJournal->Carry(aOlder, aOrigin, aLiveFrom);
    aJournal->FinalizeJournal();
    fBM->Unlock();
    return aJournal->CarriedEntries();
  };
  // Group 1 changes blocks 1 and 2.
  for (TzvBlockNumber n : {1u, 2u})
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, n, uint8_t(0xC0 + n));
  std::unique_ptr<Tzv1xJournalEngine> first(journalOf("1.n$2", {1, 2}));
  EXPECT_EQ(seal(first.get(), nullptr, 1, 1), 0u);
  // Group 2 changes blocks 2 and 3 while group 1's tables are not synced: block 1 is carried.
  for (TzvBlockNumber n : {2u, 3u})
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, n, uint8_t(0xD0 + n));
  std::unique_ptr<Tzv1xJournalEngine> second(journalOf("2.n$2", {2, 3}));
  EXPECT_EQ(seal(second.get(), first.get(), 2, 1), 1u);
  const TParsedJournal j = Parse(ReadAll(Temp.File("2.n$2")));
  EXPECT_TRUE(j.Exact);
  EXPECT_TRUE(j.Sealed && j.SealCrcMatches) << "the seal covers the carried entry";
  ASSERT_EQ(j.Entries.size(), 3u);
  EXPECT_EQ(j.Entries[0].Block, 2u);
  EXPECT_EQ(j.Entries[1].Block, 3u);
  EXPECT_EQ(j.Entries[2].Block, 1u) << "carried after the journal's own";
  EXPECT_EQ(j.Entries[2].Name, Temp.File("t.dat"));
  EXPECT_EQ(j.Entries[2].Image[zvcBlockCommonHeaderSize], 0xC1);
  EXPECT_EQ(j.Entries[0].Image[zvcBlockCommonHeaderSize], 0xD2) << "the newer image of block 2, not the carried one";
  // A crash with both live: the later journal alone (group 1's journal removed) rebuilds every block.
  WriteAll(Temp.File("t.dat"), fBefore);
  WriteAll(Temp.File("9.n$2"), ReadAll(Temp.File("2.n$2")));
  EXPECT_TRUE(Tzv1xJournalEngine::CheckAs(2, u"Db", Temp.PathString()));
  const std::vector<uint8_t> after = ReadAll(Temp.File("t.dat"));
  ASSERT_GE(after.size(), 4u * 4096u);
  EXPECT_EQ(after[1 * 4096 + zvcBlockCommonHeaderSize], 0xC1);
  EXPECT_EQ(after[2 * 4096 + zvcBlockCommonHeaderSize], 0xD2);
  EXPECT_EQ(after[3 * 4096 + zvcBlockCommonHeaderSize], 0xD3);
  // Group 3 changes block 3 after group 1's tables were synced (live from group 2 on): only group 2's block 2 is
  // carried on, group 1's block 1 is left behind.
  zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 3, 0xE3);
  std::unique_ptr<Tzv1xJournalEngine> third(journalOf("3.n$2", {3}));
  EXPECT_EQ(seal(third.get(), second.get(), 3, 2), 1u);
  const TParsedJournal k = Parse(ReadAll(Temp.File("3.n$2")));
  ASSERT_EQ(k.Entries.size(), 2u);
  EXPECT_EQ(k.Entries[1].Block, 2u);
  EXPECT_EQ(k.Entries[1].Image[zvcBlockCommonHeaderSize], 0xD2);
  EXPECT_TRUE(k.Sealed && k.SealCrcMatches);
  // An earlier journal whose bytes no longer match what it sealed is refused, not copied.
  {
    std::vector<uint8_t> bytes = ReadAll(Temp.File("3.n$2"));
    bytes[zvcReusableJournalHeaderSize + zvcJournalEntryHeaderSize + 100] ^= 0xFF;
    WriteAll(Temp.File("3.n$2"), bytes);
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 4, 0xF4);
    std::unique_ptr<Tzv1xJournalEngine> fourth(journalOf("4.n$2", {4}));
    fBM->Lock();
    EXPECT_THROW(fourth->Carry(third.get(), 4, 3), Ezv1xJournalEngineException);
    fourth->Retire();
    fBM->Unlock();
  }
  fBM->Lock();
  for (Tzv1xJournalEngine* j : {first.get(), second.get(), third.get()})
    j->Retire();
  fBM->Unlock();
  first.reset();
  second.reset();
  third.reset();
  trans.Rollback();
}

// A write over an entry that fails may have torn the earlier image: it counts as written over all the same, so the
// member whose write failed cannot rewind its way back to a journal that looks whole (the group is broken instead).
TEST_F(JournalWriting, AFailedWriteOverAnEntryStillCountsAsWrittenOver) {
  auto* journal = new Tzv1xRollbackJournalEngine(Temp.FileName(u"1.n$2"));
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 1, 0xE1);
  TzvReadOnlyBlock* block = trans.btTransBlockListHead;
  ASSERT_NE(block, nullptr);
  journal->RollForward(true);
  fBM->Lock();
  journal->PrepareJournal();
  journal->AddBlock(&trans, block);
  const Tzv1xJournalEngine::TMark mark = journal->Mark();
  zvplFileFaults().FailWrite = 1;
  EXPECT_THROW(journal->AddBlock(&trans, block), EzvBaseException);
  zvplFileFaults().Clear();
  EXPECT_EQ(journal->RewrittenSince(mark), 1u);
  fBM->Unlock();
  delete journal;
  trans.Rollback();
}

TEST_F(JournalWriting, ACommitJournalHoldsWhatTheWriteBackWritesIncludingTheStampedHeader) {
  const TzvString name = Temp.FileName(u"1.n$2");
  CommitThreeChangesAndOneNewBlock(new TCapturingJournal<Tzv1xCommitJournalEngine>(name, &fPrepared, &fFinal));
  const TParsedJournal j = Parse(fFinal);
  EXPECT_EQ(j.Kind, 1u);
  EXPECT_EQ(j.Flag, zvcJournalSealed);
  EXPECT_TRUE(j.Exact);
  EXPECT_TRUE(j.Sealed && j.SealCrcMatches);
  EXPECT_EQ(j.SealCount, j.Entries.size());
  std::vector<uint32_t> blocks;
  for (const TParsedEntry& e : j.Entries) {
    SCOPED_TRACE(e.Block);
    blocks.push_back(e.Block);
    EXPECT_EQ(e.Kind, 0);
    EXPECT_EQ(e.Image, fTable->DiskBlock(e.Block)) << "the image the write-back put on disk";
  }
  EXPECT_EQ(blocks, (std::vector<uint32_t>{1, 2, 3, 6, 0}));
  ASSERT_FALSE(j.Entries.empty());
  EXPECT_EQ(zvBlockLSN(j.Entries.back().Image.data()), fLSN) << "the header carries the commit's LSN";
  EXPECT_FALSE(fs::exists(zvStringToUtf8(name)));
}

TEST_F(JournalWriting, AGeneralJournalHoldsOldThenNewImagesAndNoOldImageOfANewBlock) {
  CommitThreeChangesAndOneNewBlock(
      new TCapturingJournal<Tzv1xJournalEngine>(Temp.FileName(u"1.n$2"), &fPrepared, &fFinal));
  const TParsedJournal j = Parse(fFinal);
  EXPECT_EQ(j.Kind, 0u);
  std::vector<std::pair<uint32_t, uint8_t>> entries;
  for (const TParsedEntry& e : j.Entries)
    entries.emplace_back(e.Block, e.Kind);
  const std::vector<std::pair<uint32_t, uint8_t>> expected = {{1, 0xFF}, {1, 0}, {2, 0xFF}, {2, 0}, {3, 0xFF},
                                                              {3, 0},    {6, 0}, {0, 0xFF}, {0, 0}};
  EXPECT_EQ(entries, expected);
}

TEST_F(JournalWriting, ANameTooLongForAnEntryRefusesTheCommitBeforeAnyWrite) {
  // A second table whose full name passes 255 bytes: a cut name could name another file.
  const std::string longName = Temp.File(std::string(300 - Temp.Path().size(), 'n'));
  auto file = std::make_unique<TzvMemoryBlockFile>(fBM.get(), zvUtf8ToString(longName));
  file->PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, 3, 47500, 3));
  for (uint32_t n = 1; n < 3; ++n)
    file->PutBlock(n, zvTestBlockImage(4096, n, 0x33));
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  ASSERT_EQ(fBM->AddFile(file.get(), nullptr, {}, false, release, block, readOnly), 0u);
  release(block);
  const std::vector<uint8_t> before = file->Bytes;
  {
    TzvTestTransaction trans(fBM.get());
    trans.btJournal = new Tzv1xRollbackJournalEngine(Temp.FileName(u"1.n$2"));
    zvWriteBlockFill(fBM.get(), fTable.get(), &trans, 1, 0x77);
    zvWriteBlockFill(fBM.get(), file.get(), &trans, 1, 0x77);
    try {
      trans.Commit();
      ADD_FAILURE() << "the commit went through";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcWriteFailure);
    }
    trans.Rollback();
  }
  EXPECT_EQ(file->Bytes, before);
  EXPECT_EQ(fTable->Bytes, fBefore);
  EXPECT_FALSE(fs::exists(Temp.File("1.n$2"))) << "a journal of a commit that wrote nothing goes";
  fBM->RemoveFile(file.get());
}

// ---- recovery ------------------------------------------------------------------------------------------------------

// One entry to write into a hand-made journal.
struct TEntrySpec {
  uint32_t Block;
  uint8_t Kind;
  uint8_t Fill;
  std::string Name = {}; // empty: the table file
  uint8_t SizeCode = 0;
  const char* Signature = "ZVJR";
};

std::vector<uint8_t> JournalBytes(uint32_t aFlag, uint32_t aKind, const std::vector<TEntrySpec>& aEntries,
                                  const std::string& aTable) {
  std::vector<uint8_t> bytes = {'Z', 'V', 'J', 'H', 0, 0, 0, 0, 0, 0, 0, 0};
  zvWriteUInt32LE(bytes.data() + 4, aFlag);
  zvWriteUInt32LE(bytes.data() + 8, aKind);
  for (const TEntrySpec& e : aEntries) {
    std::vector<uint8_t> h(268, 0);
    std::memcpy(h.data(), e.Signature, 4);
    zvWriteUInt32LE(h.data() + 4, e.Block);
    h[8] = e.SizeCode;
    h[9] = e.Kind;
    const std::string name = e.Name.empty() ? aTable : e.Name;
    h[12] = uint8_t(name.size());
    std::memcpy(h.data() + 13, name.data(), name.size());
    bytes.insert(bytes.end(), h.begin(), h.end());
    const std::size_t size = std::size_t(zvBlockSizeBytes[std::min<uint8_t>(e.SizeCode, 4)]);
    bytes.insert(bytes.end(), size, e.Fill);
  }
  return bytes;
}

// A journal of the reusable form over the entries: its header says aFlag, aUse and the seal's offset; a seal after
// the last entry carries aSealUse and a CRC over the header as it was sealed (flag sealed, aSealUse).
std::vector<uint8_t> ReusableBytes(uint32_t aFlag, uint32_t aKind, uint64_t aUse, uint64_t aSealUse,
                                   const std::vector<TEntrySpec>& aEntries, const std::string& aTable) {
  const std::vector<uint8_t> earlier = JournalBytes(0, aKind, aEntries, aTable);
  std::vector<uint8_t> bytes(32, 0);
  bytes.insert(bytes.end(), earlier.begin() + 12, earlier.end());
  const std::size_t at = bytes.size();
  auto header = [&](uint32_t aHeaderFlag, uint64_t aHeaderUse) {
    std::memcpy(bytes.data(), "ZVJU", 4);
    zvWriteUInt32LE(bytes.data() + 4, aHeaderFlag);
    zvWriteUInt32LE(bytes.data() + 8, aKind);
    zvWriteUInt64LE(bytes.data() + 12, aHeaderUse);
    zvWriteInt64LE(bytes.data() + 20, int64_t(at));
  };
  header(zvcJournalSealed, aSealUse);
  bytes.insert(bytes.end(), {'Z', 'V', 'J', 'S'});
  bytes.resize(at + 28, 0);
  zvWriteUInt32LE(bytes.data() + at + 4, uint32_t(aEntries.size()));
  zvWriteInt64LE(bytes.data() + at + 8, int64_t(at));
  zvWriteUInt64LE(bytes.data() + at + 16, aSealUse);
  zvWriteUInt32LE(bytes.data() + at + 24, ExpectedReusableSealCrc(bytes, at));
  header(aFlag, aUse);
  return bytes;
}

// What the journal hook heard.
std::vector<std::pair<TzvJournalState, TzvString>> gHeard;
bool gHookAnswer = true;
bool RecordingHook(TzvJournalState aState, const TzvStringList& aTexts) {
  gHeard.emplace_back(aState, aTexts.Count() > 2 ? aTexts.Get(2) : TzvString());
  return gHookAnswer;
}

class JournalRecovery : public ::testing::Test {
protected:
  void SetUp() override {
    fTable = Temp.File("t.dat");
    std::vector<uint8_t> bytes;
    for (uint8_t n = 0; n < 4; ++n)
      bytes.insert(bytes.end(), 4096, uint8_t(0x10 + n));
    bytes[16] = 0; // the header's block size code: 4 KB blocks
    WriteAll(fTable, bytes);
    fOriginal = bytes;
    fSavedHook = zvPlatformJournal;
    zvPlatformJournal = nullptr;
    gHeard.clear();
  }
  void TearDown() override { zvPlatformJournal = fSavedHook; }

  uint8_t FillOf(uint32_t aBlock) const {
    const std::vector<uint8_t> bytes = ReadAll(fTable);
    return bytes.size() >= (aBlock + 1) * 4096 ? bytes[aBlock * 4096 + 100] : 0;
  }
  // The check of the class of journal kind aKind; the code it raised (0 when none) and its message.
  TzvResult RunCheck(uint32_t aKind, TzvString* aMessage = nullptr, bool* aReplayed = nullptr) {
    try {
      const bool replayed = Tzv1xJournalEngine::CheckAs(aKind, u"Db", Temp.PathString());
      if (aReplayed != nullptr) *aReplayed = replayed;
    } catch (const EzvBaseException& e) {
      if (aMessage != nullptr) *aMessage = e.ErrorString();
      return e.ErrorCode();
    }
    return 0;
  }
  // The usual journal: the old image of block 1 (0xB1), its new image (0xA1) and a new block 5 (0xA5).
  std::vector<uint8_t> Usual(uint32_t aFlag, uint32_t aKind) const {
    return JournalBytes(aFlag, aKind, {{1, 0xFF, 0xB1}, {1, 0, 0xA1}, {5, 0, 0xA5}}, fTable);
  }
  // The usual entries in the reusable form.
  std::vector<uint8_t> Reusable(uint32_t aFlag, uint32_t aKind, uint64_t aUse, uint64_t aSealUse) const {
    return ReusableBytes(aFlag, aKind, aUse, aSealUse, {{1, 0xFF, 0xB1}, {1, 0, 0xA1}, {5, 0, 0xA5}}, fTable);
  }

  TzvTestTempFolder Temp{"zvRecovery"};
  std::string fTable;
  std::vector<uint8_t> fOriginal;
  TzvPlatformJournalProc fSavedHook = nullptr;
};

TEST_F(JournalRecovery, EachJournalIsReplayedOrDroppedAsItsKindAndTheCheckingClassSay) {
  enum THook { hNone, hAnswerNo, hAnswerYes };
  struct Case {
    const char* Label;
    std::vector<uint8_t> Journal;
    uint32_t CheckingKind;
    THook Hook;
    TzvResult Code; // what the check raises
    bool Kept;      // the journal file is still there
    uint8_t Block1; // block 1's fill afterwards
    uint8_t Block5; // block 5's fill afterwards (0: not there)
    std::vector<TzvJournalState> Heard;
  };
  std::vector<uint8_t> truncated = Usual(0xFFFFFFFF, 2);
  truncated.resize(truncated.size() - 4096 - 100);
  std::vector<uint8_t> notJournal = Usual(0xFFFFFFFF, 2);
  std::memcpy(notJournal.data(), "ZVJX", 4);
  const std::vector<uint8_t> zeros(Usual(0xFFFFFFFF, 2).size(), 0);
  // Sealed journals, as commits write them now; a seal that does not check out is a power cut before the journal's
  // one sync finished (an image byte, or the seal itself, never reached the disk).
  std::vector<uint8_t> lostByte = Sealed(Usual(zvcJournalSealed, 1), 3);
  lostByte[12 + 268 + 200] ^= 0x01;
  std::vector<uint8_t> otherOffset = Sealed(Usual(zvcJournalSealed, 1), 3);
  otherOffset.insert(otherOffset.end() - 20, 4, uint8_t(0));
  // Reusable journals, as commits write them now. A file used again keeps the bytes of longer earlier uses past
  // the seal; a retired one keeps its last use's entries and seal under a header that is free under the next use.
  std::vector<uint8_t> reusedTail = Reusable(zvcJournalSealed, 2, 7, 7);
  reusedTail.insert(reusedTail.end(), 5000, uint8_t(0xEE));
  std::vector<uint8_t> reusableLostByte = Reusable(zvcJournalSealed, 1, 7, 7);
  reusableLostByte[32 + 268 + 200] ^= 0x01;
  std::vector<uint8_t> reusableHeaderCut = Reusable(zvcJournalSealed, 1, 7, 7);
  reusableHeaderCut.resize(20);
  std::vector<uint8_t> sealPastEnd = Reusable(zvcJournalSealed, 1, 7, 7);
  zvWriteInt64LE(sealPastEnd.data() + 20, int64_t(sealPastEnd.size()) - 20);
  std::vector<uint8_t> reusableUnknownKind = Reusable(zvcJournalSealed, 7, 7, 7);
  const std::vector<Case> cases = {
      {"reusable kind 2 replays old images", Reusable(zvcJournalSealed, 2, 7, 7), 1, hNone, 0, false, 0xB1, 0, {}},
      {"reusable kind 1 replays new images", Reusable(zvcJournalSealed, 1, 7, 7), 2, hNone, 0, false, 0xA1, 0xA5, {}},
      {"reusable, bytes of a longer earlier use past the seal: replayed", reusedTail, 1, hNone, 0, false, 0xB1, 0, {}},
      {"reusable kind 0 under the general class, the hook says new",
       Reusable(zvcJournalSealed, 0, 7, 7),
       0,
       hAnswerYes,
       0,
       false,
       0xA1,
       0xA5,
       {TzvJournalState::jsComplete}},
      // Retired: the entries and the seal of use 7 still check out, but the header is free under use 8.
      {"reusable, retired: removed without a word, nothing touched",
       Reusable(zvcJournalFree, 1, 8, 7),
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {}},
      // The next use's rewrite torn by a power cut before its sync: the sealed flag reached the disk, its entries
      // and seal did not, and the earlier use's seal still checks out against its own header.
      {"reusable, a torn rewrite: the sealed flag under use 8 over the seal of use 7: dropped",
       Reusable(zvcJournalSealed, 1, 8, 7),
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"reusable, a torn retirement: a cut flag: dropped",
       Reusable(0x0000565Au, 1, 7, 7),
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"reusable, an image byte lost: dropped",
       reusableLostByte,
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"reusable, the header cut: dropped",
       reusableHeaderCut,
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"reusable, the seal's offset past the end: dropped",
       sealPastEnd,
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"reusable, an unknown kind: the folder does not open",
       reusableUnknownKind,
       2,
       hAnswerYes,
       zvrcCannotOpenFile,
       true,
       0x11,
       0,
       {TzvJournalState::jsTrash}},
      {"sealed kind 2 replays old images", Sealed(Usual(zvcJournalSealed, 2), 3), 1, hNone, 0, false, 0xB1, 0, {}},
      {"sealed kind 1 replays new images", Sealed(Usual(zvcJournalSealed, 1), 3), 2, hNone, 0, false, 0xA1, 0xA5, {}},
      {"sealed, an image byte lost: dropped, nothing touched",
       lostByte,
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"sealed flag without its seal: dropped",
       Usual(zvcJournalSealed, 1),
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      // A kill inside the header's write: the flag's first bytes changed, the others did not.
      {"a sealed flag cut in its write: dropped",
       Sealed(Usual(0x0000565Au, 1), 3),
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"a flag of the earlier form cut in its write: replayed",
       Usual(0x0000FFFFu, 1),
       2,
       hNone,
       0,
       false,
       0xA1,
       0xA5,
       {}},
      {"a seal that names another offset: dropped",
       otherOffset,
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"kind 2 replays old images", Usual(0xFFFFFFFF, 2), 2, hNone, 0, false, 0xB1, 0, {}},
      {"kind 2 under the commit class too", Usual(0xFFFFFFFF, 2), 1, hNone, 0, false, 0xB1, 0, {}},
      {"kind 1 replays new images", Usual(0xFFFFFFFF, 1), 2, hNone, 0, false, 0xA1, 0xA5, {}},
      {"kind 0 under the default class: old images, the hook not asked",
       Usual(0xFFFFFFFF, 0),
       2,
       hAnswerYes,
       0,
       false,
       0xB1,
       0,
       {}},
      {"kind 0 under the commit class: new images", Usual(0xFFFFFFFF, 0), 1, hNone, 0, false, 0xA1, 0xA5, {}},
      {"kind 0 under the general class without a hook: new images",
       Usual(0xFFFFFFFF, 0),
       0,
       hNone,
       0,
       false,
       0xA1,
       0xA5,
       {}},
      {"kind 0 under the general class, the hook says old",
       Usual(0xFFFFFFFF, 0),
       0,
       hAnswerNo,
       0,
       false,
       0xB1,
       0,
       {TzvJournalState::jsComplete}},
      {"kind 0 under the general class, the hook says new",
       Usual(0xFFFFFFFF, 0),
       0,
       hAnswerYes,
       0,
       false,
       0xA1,
       0xA5,
       {TzvJournalState::jsComplete}},
      {"flag 0: dropped, nothing touched",
       Usual(0, 1),
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"cut at creation: dropped",
       {'Z', 'V', 'J', 'H', 0xFF},
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"truncated last entry: 9217, kept, nothing written",
       truncated,
       2,
       hAnswerYes,
       zvrcReadFailure,
       true,
       0x11,
       0,
       {TzvJournalState::jsTrash}},
      {"not a journal: skipped and kept", notJournal, 2, hAnswerYes, 0, true, 0x11, 0, {TzvJournalState::jsSkipping}},
      // A power cut after the file grew but before its first write reached the disk.
      {"a journal of zeros: dropped like an incomplete one",
       zeros,
       2,
       hAnswerYes,
       0,
       false,
       0x11,
       0,
       {TzvJournalState::jsIncomplete}},
      {"an unknown kind: the folder does not open",
       Usual(0xFFFFFFFF, 7),
       2,
       hAnswerYes,
       zvrcCannotOpenFile,
       true,
       0x11,
       0,
       {TzvJournalState::jsTrash}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    WriteAll(fTable, fOriginal);
    const std::string journal = Temp.File("3.n$2");
    WriteAll(journal, c.Journal);
    gHeard.clear();
    gHookAnswer = c.Hook == hAnswerYes;
    zvPlatformJournal = c.Hook == hNone ? nullptr : &RecordingHook;
    TzvString message;
    EXPECT_EQ(RunCheck(c.CheckingKind, &message), c.Code) << zvStringToUtf8(message);
    EXPECT_EQ(fs::exists(journal), c.Kept);
    EXPECT_EQ(FillOf(1), c.Block1);
    EXPECT_EQ(FillOf(5), c.Block5);
    std::vector<TzvJournalState> heard;
    for (auto& h : gHeard)
      heard.push_back(h.first);
    EXPECT_EQ(heard, c.Heard);
    if (c.Code == zvrcReadFailure) {
      EXPECT_EQ(message, u"INTERNAL: Could not read exact number of bytes from file [" + zvUtf8ToString(journal) +
                             u", 268 bytes]");
    }
    if (c.Label == std::string("not a journal: skipped and kept")) {
      ASSERT_EQ(gHeard.size(), 1u);
      EXPECT_EQ(gHeard[0].second,
                u"\"" + zvUtf8ToString(journal) + u"\" is not a Zorvane formatted file, or its file header is corrupt");
    }
    fs::remove(journal);
  }
  // Zeros under a name the server never gives a journal are not taken for one.
  const std::string foreign = Temp.File("notes.n$2");
  WriteAll(foreign, zeros);
  zvPlatformJournal = nullptr;
  EXPECT_EQ(RunCheck(2), 0);
  EXPECT_TRUE(fs::exists(foreign));
}

// A journal that rolls forward (kind 3) writes the images its commit left whatever class checks it; a table file
// whose header on disk carries a newer LSN than every header image the journal holds of it (a later commit, or a
// new file under the name) is left alone.
TEST_F(JournalRecovery, ARollForwardJournalCompletesItsCommitUnlessANewerHeaderSupersedesIt) {
  struct Case {
    const char* Label;
    uint8_t HeaderFill; // of the journal's header image: its LSN is this byte eight times (the file's is 0x10 ...)
    uint8_t Block1;
    uint8_t Block5;
  };
  for (const Case& c : {Case{"the journal's header is newer", 0x20, 0xA1, 0xA5},
                        Case{"the file's header is newer", 0x05, 0x11, 0}}) {
    for (uint32_t checking : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::string(c.Label) + ", checked as kind " + std::to_string(checking));
      WriteAll(fTable, fOriginal);
      const std::string journal = Temp.File("1.n$2");
      WriteAll(journal, ReusableBytes(zvcJournalSealed, zvcJournalRollForward, 1, 1,
                                      {{1, 0, 0xA1}, {5, 0, 0xA5}, {0, 0, c.HeaderFill}}, fTable));
      EXPECT_TRUE(Tzv1xJournalEngine::IsLiveJournal(journal));
      EXPECT_EQ(RunCheck(checking), 0);
      EXPECT_EQ(FillOf(1), c.Block1);
      EXPECT_EQ(FillOf(5), c.Block5);
      EXPECT_FALSE(fs::exists(journal));
    }
  }
}

TEST_F(JournalRecovery, RecoveryWritesOnlyInsideItsFolder) {
  TzvTestTempFolder other{"zvElsewhere"};
  const std::string outside = other.File("t.dat");
  WriteAll(outside, fOriginal);
  const std::string link = Temp.File("link.dat");
  ASSERT_EQ(::symlink(fTable.c_str(), link.c_str()), 0);
  ::mkdir(Temp.File("sub").c_str(), 0700);
  std::vector<uint8_t> trailing = Usual(0xFFFFFFFF, 2);
  trailing.insert(trailing.end(), 12, 0);
  struct Case {
    const char* Label;
    std::vector<uint8_t> Journal;
  };
  auto with = [&](TEntrySpec aBad) { return JournalBytes(0xFFFFFFFF, 2, {{1, 0xFF, 0xB1}, aBad}, fTable); };
  const std::vector<Case> cases = {
      {"a file in another folder", with({2, 0xFF, 0xB2, outside})},
      {"a name through .. out of the folder",
       with({2, 0xFF, 0xB2, Temp.File("../") + fs::path(other.Path()).parent_path().filename().string() + "/t.dat"})},
      {"a name through .. back into the folder", with({2, 0xFF, 0xB2, Temp.File("sub/../t.dat")})},
      {"a name ending in ..", with({2, 0xFF, 0xB2, Temp.File("sub/..")})},
      {"a symbolic link", with({2, 0xFF, 0xB2, link})},
      {"a missing file", with({2, 0xFF, 0xB2, Temp.File("missing.dat")})},
      {"a folder", with({2, 0xFF, 0xB2, Temp.File("sub")})},
      {"a relative name", with({2, 0xFF, 0xB2, "t.dat"})},
      {"a size code above 4", with({2, 0xFF, 0xB2, "", 5})},
      {"an unknown image kind", with({2, 0x7F, 0xB2})},
      {"a bad entry signature", with({2, 0xFF, 0xB2, "", 0, "ZVJX"})},
      {"trailing bytes", trailing},
      // The table has 4 KB blocks: a 16 KB entry would write at another stride and grow the file.
      {"a block size other than the table's", with({3, 0xFF, 0xB2, "", 2})},
      {"entries of two block sizes for one table",
       JournalBytes(0xFFFFFFFF, 2, {{1, 0xFF, 0xB1, "", 1}, {2, 0xFF, 0xB2, "", 0}}, fTable)},
      // 4 blocks plus the 2 entries of the journal: block 6 could never have been in the table.
      {"a block beyond the file and the journal's entries", with({6, 0xFF, 0xB2})},
      {"a block 8 TiB past the end", with({0x7FFFFFFF, 0xFF, 0xB2})},
  };
  zvPlatformJournal = &RecordingHook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string journal = Temp.File("4.n$2");
    WriteAll(journal, c.Journal);
    gHeard.clear();
    TzvString message;
    EXPECT_NE(RunCheck(2, &message), 0);
    EXPECT_NE(message.find(zvUtf8ToString(journal)), TzvString::npos) << "the failure names the journal";
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(ReadAll(fTable), fOriginal) << "nothing written";
    EXPECT_EQ(ReadAll(outside), fOriginal);
    ASSERT_EQ(gHeard.size(), 1u);
    EXPECT_EQ(gHeard[0].first, TzvJournalState::jsTrash);
    fs::remove(journal);
    EXPECT_EQ(RunCheck(2), 0) << "once the journal is removed the folder opens";
  }
}

TEST_F(JournalRecovery, OneBadFileDoesNotStopTheOthersAndAReplayCanBeRepeated) {
  std::vector<uint8_t> notJournal = {'N', 'O', 'P', 'E', 1, 2, 3, 4, 5, 6, 7, 8, 9};
  WriteAll(Temp.File("1.n$2"), notJournal);
  const std::vector<uint8_t> good = Usual(0xFFFFFFFF, 1);
  WriteAll(Temp.File("2.n$2"), good);
  bool replayed = false;
  EXPECT_EQ(RunCheck(2, nullptr, &replayed), 0);
  EXPECT_TRUE(replayed);
  EXPECT_TRUE(fs::exists(Temp.File("1.n$2")));
  EXPECT_FALSE(fs::exists(Temp.File("2.n$2")));
  const std::vector<uint8_t> once = ReadAll(fTable);
  EXPECT_EQ(FillOf(1), 0xA1);
  // A crash during the replay leaves the journal: replaying it again gives the same files.
  WriteAll(Temp.File("2.n$2"), good);
  EXPECT_EQ(RunCheck(2), 0);
  EXPECT_EQ(ReadAll(fTable), once);
  fs::remove(Temp.File("1.n$2"));
  replayed = true;
  EXPECT_EQ(RunCheck(2, nullptr, &replayed), 0);
  EXPECT_FALSE(replayed) << "a folder without journals does nothing";
}

// A journal file an engine keeps open for its folder's next commit (retired, or live while its commit runs) is held
// against every other open: the check of another process passes it over and reports it, and never removes it under
// the engine. Once the engine lets it go, a retired one is removed.
TEST_F(JournalRecovery, AJournalFileAnEngineHoldsIsPassedOverNotRemoved) {
  const std::string path = Temp.File("6.n$2");
  int error = 0;
  const int held = zvplFileCreateNew(path, error);
  ASSERT_GE(held, 0);
  const std::vector<uint8_t> retired = Reusable(zvcJournalFree, 2, 8, 7);
  ASSERT_EQ(zvplFileWriteAt(held, 0, retired.data(), uint32_t(retired.size()), error), int64_t(retired.size()));
  zvPlatformJournal = &RecordingHook;
  EXPECT_EQ(RunCheck(2), 0);
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(gHeard[0].first, TzvJournalState::jsSkipping);
  zvplFileClose(held, error);
  gHeard.clear();
  EXPECT_EQ(RunCheck(2), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(gHeard.empty()) << "a retired journal goes without a word";
  EXPECT_EQ(ReadAll(fTable), fOriginal);
}

TEST_F(JournalRecovery, AMissingFolderAndATableHeldElsewhereFail) {
  TzvString message;
  try {
    Tzv1xRollbackJournalEngine::Check(u"Db", Temp.PathString() + u"nowhere/");
    ADD_FAILURE();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcAliasDirectoryNotFound);
    EXPECT_EQ(e.ErrorString(), u"The alias references a directory that does not exist.");
  }
  WriteAll(Temp.File("5.n$2"), Usual(0xFFFFFFFF, 2));
  int error = 0;
  const int held = zvplFileOpen(fTable, TzvplAccess::aReadWrite, TzvplShare::sNone, false, false, error);
  ASSERT_GE(held, 0);
  EXPECT_EQ(RunCheck(2, &message), zvrcCannotAccessFile);
  EXPECT_TRUE(fs::exists(Temp.File("5.n$2")));
  zvplFileClose(held, error);
  EXPECT_EQ(ReadAll(fTable), fOriginal);
  EXPECT_EQ(RunCheck(2), 0);
  EXPECT_EQ(FillOf(1), 0xB1);
}

// ---- registration --------------------------------------------------------------------------------------------------

TEST(JournalRegistration, TheRollbackJournalIsTheDefaultOnlyWhileNoneIsSet) {
  std::atomic<TzvClassRef>& slot = zvDefaultJournalEngineClass();
  const TzvClassRef saved = slot.load();
  slot = nullptr;
  zvseRegisterAllEngines();
  EXPECT_EQ(slot.load(), &Tzv1xRollbackJournalEngine::zvClassInfo);
  for (TzvClassRef c : {static_cast<TzvClassRef>(&Tzv1xJournalEngine::zvClassInfo),
                        static_cast<TzvClassRef>(&Tzv1xCommitJournalEngine::zvClassInfo),
                        static_cast<TzvClassRef>(&Tzv1xRollbackJournalEngine::zvClassInfo)}) {
    EXPECT_EQ(zvFindClassInfo(c->ClassName()), c);
    EXPECT_NE(zvFindJournalCheck(c), nullptr);
  }
  EXPECT_NE(zvFindJournalCheck(&Tzv1xCommitJournalEngine::zvClassInfo),
            zvFindJournalCheck(&Tzv1xRollbackJournalEngine::zvClassInfo))
      << "one check per class: a general journal's replay depends on it";
  zvseUnregisterAllEngines();
  EXPECT_EQ(slot.load(), nullptr);
  EXPECT_EQ(zvFindJournalCheck(&Tzv1xRollbackJournalEngine::zvClassInfo), nullptr);
  slot = &Tzv1xCommitJournalEngine::zvClassInfo;
  zvseRegisterAllEngines();
  EXPECT_EQ(slot.load(), &Tzv1xCommitJournalEngine::zvClassInfo);
  zvseUnregisterAllEngines();
  EXPECT_EQ(slot.load(), &Tzv1xCommitJournalEngine::zvClassInfo);
  slot = saved;
}

} // namespace

namespace {

// An encrypted table: the journal holds every block as the write-back puts it on disk (block 0 in clear with its
// checksum, the others encoded with the block number as randomizer), so that a replay writes what a reader decodes.
TEST(JournalWritingEncrypted, ACommitJournalHoldsTheEncodedBytesTheWriteBackWrites) {
  TzvTestTempFolder temp{"zvJournalEnc"};
  TzvTableFileHarness h;
  TzvMemoryBlockFile* f = h.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, u"xortest");
  std::vector<uint8_t> prepared, final;
  std::vector<std::vector<uint8_t>> plain;
  {
    TzvTestTransaction trans(h.BM.get());
    trans.btJournal = new TCapturingJournal<Tzv1xCommitJournalEngine>(temp.FileName(u"1.n$2"), &prepared, &final);
    {
      std::unique_ptr<TzvBaseFileHeaderAccess> header = h.Header(f, &trans, true);
      for (int i = 0; i < 3; ++i) {
        TzvReleaseMethod release;
        PzvBlock block = header->GetNewBlock(&trans, 0, release);
        std::memset(block + zvcBlockCommonHeaderSize, 0x50 + i, 100);
        plain.emplace_back(block, block + 4096);
        release(block);
      }
    }
    trans.Commit();
  }
  const TParsedJournal j = Parse(final);
  ASSERT_TRUE(j.Exact);
  int encoded = 0;
  for (const TParsedEntry& e : j.Entries) {
    SCOPED_TRACE(e.Block);
    const std::vector<uint8_t> committed = h.Block(f, nullptr, e.Block);
    std::vector<uint8_t> image = e.Image;
    if (e.Block == 0) {
      // In clear, with the header checksum the reader verifies.
      EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 60),
                std::vector<uint8_t>(committed.begin(), committed.begin() + 60));
      EXPECT_NO_THROW(f->fiEncryptionEngine->VerifyHeaderChecksum(image.data(), 4096));
    } else {
      ++encoded;
      EXPECT_NE(image, committed) << "encoded";
      std::vector<uint8_t> cookie;
      f->fiEncryptionEngine->DecodeBlockEx(image.data(), 4096, e.Block, cookie);
      EXPECT_EQ(image, committed) << "decoded with the block number as randomizer";
    }
  }
  EXPECT_EQ(encoded, 3);
}

} // namespace
