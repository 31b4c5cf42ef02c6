// The BLOB engines over arbitrary blocks: a small table file holding segmented BLOBs of every form (empty, inline,
// one data root, trees of one and two index levels, file and link roots) and simple BLOB chains is patched with the
// input's bytes, then every BLOB (and numbers the input names) is measured, read whole and in pieces, probed for its
// kind, truncated and deleted in a transaction that is rolled back. A damaged block costs no more than a refusal of
// the engine, heap or cache family; a read outside a block, an assertion, an endless walk or a crash is a failure.
//
// Input: one byte of extra BLOB numbers to try (each then 8 bytes), then patches: one byte selecting the block
// (modulo the file's blocks), two bytes the offset in the block, one byte the length, then that many bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsrBufferManagerObjects.h"
#include "zvsrFileHandling.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAllEngines.h"
#include "zvseBlobEngineSegmented.h"
#include "zvseBlobEngineSimple.h"
#include "zvseFileHeader.h"

namespace {

// A table file in memory: blocks are read from and flushed to a byte vector.
class TzvFuzzBlobFile : public TzvBaseFile {
public:
  TzvFuzzBlobFile(TzvBufferManager* aBufMgr, const TzvString& aName) {
    fiBufMgr = aBufMgr;
    fiName = aName;
    fiPath = u"/fuzz/";
    fiBlockSize = TzvBlockSize::zvbs4k;
    fiBlockSizeBytes = PhysicalBlockSize();
  }
  void CloseFile() override {}
  bool FileIsOpen() override { return true; }
  void PrepareFlushFile() override {
    const uint64_t counted = uint64_t(fiUsedBlocks) * PhysicalBlockSize();
    if (Bytes.size() < counted) Bytes.resize(counted);
  }
  void FlushFile(bool, TzvBaseReplicationLog*) override {
    const uint32_t size = PhysicalBlockSize();
    for (TzvReadOnlyBlock* b : fQueue) {
      if (b->boCacheBlock != nullptr) Write(int64_t(b->robBlockNum) * size, size, b->boCacheBlock->Block());
      b->robUnwritten = false;
    }
    fQueue.clear();
  }
  void OpenFile(TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru, bool) override {
    fiOpenMode = aOpenMode;
    fiShareMode = aShareMode;
    fiWriteThru = aWriteThru;
  }
  int64_t FileSize() override { return int64_t(Bytes.size()); }
  void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override {
    if (aOffset < 0 || uint64_t(aOffset) + aToRead > Bytes.size())
      throw EzvBaseFileException(zvrcReadFailure, u"reading %s failed", {fiName});
    std::memcpy(aBuffer, Bytes.data() + aOffset, aToRead);
  }
  void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override {
    Write(aOffset, aToWrite, aBuffer);
  }
  int64_t CalcMaxFileSize() override { return 0; }
  void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer, std::vector<uint8_t>& aCookie) override {
    aCookie.clear();
    ReadFileExactAt(aOffset, aToRead, aBuffer);
  }
  void ReadBlock(TzvReadOnlyBlock* aBlock) override {
    const uint32_t size = PhysicalBlockSize();
    PzvBlock target = aBlock->boCacheBlock->cbBlock;
    const uint64_t offset = uint64_t(aBlock->robBlockNum) * size;
    std::memset(target, 0, size);
    if (offset < Bytes.size()) std::memcpy(target, Bytes.data() + offset, std::min<uint64_t>(size, Bytes.size() - offset));
  }
  void WriteBlock(TzvReadOnlyBlock* aBlock) override {
    aBlock->robUnwritten = true;
    if (std::find(fQueue.begin(), fQueue.end(), aBlock) == fQueue.end()) fQueue.push_back(aBlock);
  }
  void RollbackUnwritten() override {
    std::vector<TzvReadOnlyBlock*> queue;
    queue.swap(fQueue);
    for (TzvReadOnlyBlock* b : queue)
      b->RollbackUnwritten();
  }

  std::vector<uint8_t> Bytes;

private:
  void Write(int64_t aOffset, uint32_t aSize, const void* aData) {
    if (Bytes.size() < uint64_t(aOffset) + aSize) Bytes.resize(aOffset + aSize);
    std::memcpy(Bytes.data() + aOffset, aData, aSize);
  }
  std::vector<TzvReadOnlyBlock*> fQueue;
};

class TzvFuzzBlobTransaction : public TzvBaseTransaction {
public:
  explicit TzvFuzzBlobTransaction(TzvBufferManager* aBM) : TzvBaseTransaction(aBM, nullptr, false, false) {}
  void Commit() override {
    TzvBaseTransactionLevel* level = btTransLevelsTail;
    if (!level->StopNested()) return;
    TzvFlushList list;
    btBufferManager->CommitTransaction(this, &list, false);
    list.Flush(false);
    delete level;
  }
  void Rollback() override {
    TzvBaseTransactionLevel* level = btTransLevelsTail;
    if (!level->StopNested()) return;
    btBufferManager->RollbackTransaction(this);
    delete level;
  }
};

struct TzvFuzzBlobTable {
  std::unique_ptr<TzvBufferManager> BM;
  std::unique_ptr<TzvHeapBlobDescriptor> Segmented;
  std::unique_ptr<TzvBaseBlobDescriptor> Simple;
  std::vector<uint8_t> Bytes;
  std::vector<TzvBlobNr> SegmentedBlobs, SimpleBlobs;
};

struct TzvFuzzBlobEngineFree {
  void operator()(TzvBaseBlobEngine* aEngine) const { aEngine->Free(); }
};
using TzvFuzzBlobEnginePtr = std::unique_ptr<TzvBaseBlobEngine, TzvFuzzBlobEngineFree>;

const TzvFuzzBlobTable& zvFuzzBlobTable() {
  static TzvFuzzBlobTable table;
  static std::once_flag once;
  std::call_once(once, [] {
    zvStorageStart();
    zvseRegisterAllEngines();
    table.BM = std::make_unique<TzvBufferManager>(u"/tmp");
    table.Segmented = std::make_unique<TzvHeapBlobDescriptor>(nullptr);
    table.Segmented->SetID(5);
    table.Segmented->AddHeapDescriptor()->AddBlockHeapDescriptor();
    table.Simple = std::make_unique<TzvBaseBlobDescriptor>(nullptr, "SimpleBlob");
    table.Simple->SetID(6);
    table.Simple->SetBlobEngine(u"zv1xSimple");
    TzvFuzzBlobFile file(table.BM.get(), u"/fuzz/blobs.dat");
    file.fiZorvaVersion = 47500;
    TzvBlockAccess access(&file, nullptr, u"blobs", 0);
    {
      TzvFuzzBlobTransaction t(table.BM.get());
      if (file.AddHeader(&t, {}, zvcHeaderSignatureV2) != 0) std::abort();
      t.Commit();
    }
    TzvFuzzBlobTransaction t(table.BM.get());
    TzvFuzzBlobEnginePtr segmented(TzvBaseBlobEngine::CreateEngine(table.Segmented.get(), {&access}, &t));
    TzvFuzzBlobEnginePtr simple(TzvBaseBlobEngine::CreateEngine(table.Simple.get(), {&access}, &t));
    std::vector<uint8_t> data(700000);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = uint8_t(i * 131 + (i >> 9));
    for (const uint32_t size : {0u, 7u, 300u, 9000u, 700000u}) {
      TzvBlobNr nr = 0;
      segmented->AddBlob(&t, nr);
      segmented->Write(&t, nr, 0, size, data.data());
      table.SegmentedBlobs.push_back(nr);
      simple->AddBlob(&t, nr);
      simple->Write(&t, nr, 0, std::min(size, 20000u), data.data());
      table.SimpleBlobs.push_back(nr);
    }
    TzvBlobNr nr = 0;
    // File BLOBs need a configured folder; their files are never there, so that reading them answers 15440.
    zvFileBlobFolder = u"/nonexistent-blob-files";
    segmented->AddFileBlob(&t, u"f.bin", nr);
    table.SegmentedBlobs.push_back(nr);
    segmented->AddBlobLink(&t, u"Source", 3, nr);
    table.SegmentedBlobs.push_back(nr);
    simple->AddFileBlob(&t, u"g.bin", nr);
    zvFileBlobFolder.clear();
    table.SimpleBlobs.push_back(nr);
    simple->AddBlobLink(&t, u"Other", 4, nr);
    table.SimpleBlobs.push_back(nr);
    segmented.reset();
    simple.reset();
    t.Commit();
    table.Bytes = file.Bytes;
    table.BM->RemoveFile(&file);
  });
  return table;
}

// Codes of the families a damaged block may be refused with.
void zvFuzzBlobCheck(const EzvBaseException& aError) {
  if (std::getenv("ZV_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "refused: %d\n", aError.ErrorCode());
  switch (aError.ErrorCode()) {
  case zvrcBlobError:
  case zvrcInvalidBlockNumber:
  case zvrcNotHeapBlock:
  case zvrcInvalidSegmentNumber:
  case zvrcSegmentDeleted:
  case zvrcCorruptFile:
  case zvrcInvalidBlobOffset:
  case zvrcInvalidBlobLength:
  case zvrcInvalidBlobHandle:
  case zvrcFieldReadOnly:
  case zvrcInvalidParameter:
  case zvrcFileBlobOpen:
    return;
  default:
    std::fprintf(stderr, "BLOB fuzz failure: code %d\n", aError.ErrorCode());
    std::abort();
  }
}

template <class F> void zvFuzzBlobTry(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    zvFuzzBlobCheck(e);
  } catch (const ERangeError&) {
    // A number with its high half set below version 47005 (simple engine).
  }
}

void zvFuzzBlobExercise(TzvBaseBlobEngine* aEngine, TzvBaseTransaction* aTrans, TzvBlobNr aNr) {
  const TzvBlobLinkRead read = [](const TzvString&, TzvBlobNr, uint32_t, uint32_t, TzvStream*) -> TzvResult {
    return 0;
  };
  const TzvBlobLinkGetLength measure = [](const TzvString&, TzvBlobNr, uint32_t& aLength) -> TzvResult {
    aLength = 0;
    return 0;
  };
  uint32_t length = 0;
  zvFuzzBlobTry([&] { aEngine->GetBlobLength(aTrans, aNr, measure, length); });
  zvFuzzBlobTry([&] {
    TzvMemoryStream stream;
    aEngine->Read(aTrans, aNr, 0, 0xFFFFFFFFu, read, &stream);
    // A read never delivers more than the length it measured.
    if (uint64_t(stream.Size()) > length && length != 0) {
      std::fprintf(stderr, "BLOB fuzz failure: read %lld bytes of a %u-byte BLOB\n", (long long)stream.Size(), length);
      std::abort();
    }
  });
  zvFuzzBlobTry([&] {
    TzvMemoryStream stream;
    aEngine->Read(aTrans, aNr, length / 2, 5000, read, &stream);
  });
  zvFuzzBlobTry([&] {
    TzvString name;
    TzvBlobNr source = 0;
    aEngine->IsFileBlob(aTrans, aNr, name);
    aEngine->IsBlobLink(aTrans, aNr, name, source);
  });
  zvFuzzBlobTry([&] {
    const uint8_t bytes[64] = {};
    aEngine->Write(aTrans, aNr, length, sizeof bytes, bytes);
  });
  zvFuzzBlobTry([&] { aEngine->Truncate(aTrans, aNr, length / 3); });
  zvFuzzBlobTry([&] { aEngine->DeleteBlob(aTrans, aNr); });
}

} // namespace

ZV_FUZZ_TARGET(BlobBlocks) {
  const TzvFuzzBlobTable& table = zvFuzzBlobTable();
  TzvFuzzInput input(aData, aSize);
  std::vector<TzvBlobNr> extra;
  for (uint8_t n = input.Byte() % 8; n > 0 && input.Size() >= 8; --n) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= uint64_t(input.Byte()) << (8 * i);
    extra.push_back(static_cast<TzvBlobNr>(v));
  }
  TzvFuzzBlobFile file(table.BM.get(), u"/fuzz/blobs.dat");
  file.Bytes = table.Bytes;
  const uint32_t blockSize = 4096, blocks = uint32_t(file.Bytes.size() / blockSize);
  // Block 0 stays: a damaged header is the header formats' concern.
  for (int patches = 0; !input.Empty() && patches < 64; ++patches) {
    const uint32_t block = 1 + input.Byte() % (blocks - 1);
    const uint32_t offset = (input.Byte() | (input.Byte() << 8)) % blockSize;
    uint32_t length = input.Byte();
    for (uint32_t i = 0; i < length && offset + i < blockSize; ++i)
      file.Bytes[size_t(block) * blockSize + offset + i] = input.Byte();
  }
  TzvReleaseMethod release;
  PzvBlock header = nullptr;
  bool readOnly = false;
  const TzvResult added = table.BM->AddFile(&file, nullptr, {}, false, release, header, readOnly);
  if (header != nullptr) release(header);
  struct TRemove {
    TzvBufferManager* BM;
    TzvBaseFile* File;
    ~TRemove() { BM->RemoveFile(File); }
  } remove{table.BM.get(), &file};
  if (added != 0) return;
  TzvBlockAccess access(&file, nullptr, u"blobs", 0);
  TzvFuzzBlobTransaction t(table.BM.get());
  try {
    TzvFuzzBlobEnginePtr segmented(TzvBaseBlobEngine::CreateEngine(table.Segmented.get(), {&access}, nullptr));
    TzvFuzzBlobEnginePtr simple(TzvBaseBlobEngine::CreateEngine(table.Simple.get(), {&access}, nullptr));
    for (TzvBlobNr nr : table.SegmentedBlobs)
      zvFuzzBlobExercise(segmented.get(), &t, nr);
    for (TzvBlobNr nr : table.SimpleBlobs)
      zvFuzzBlobExercise(simple.get(), &t, nr);
    for (TzvBlobNr nr : extra) {
      zvFuzzBlobExercise(segmented.get(), &t, nr);
      zvFuzzBlobExercise(simple.get(), &t, nr);
    }
  } catch (const EzvBaseException& e) {
    zvFuzzBlobCheck(e);
  }
  t.Rollback();
}
