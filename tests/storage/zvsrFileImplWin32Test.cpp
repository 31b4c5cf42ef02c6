// Block files on Linux files: opening, state errors, reopen, transfers, volume limits and identity; block reads,
// flush order and growth, encryption, replication, durability and failures in the middle of a flush.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "support/foundation/zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvplFile.h"
#include "zvsdSimpleLock.h"
#include "zvsrFileImplWin32.h"
#include "zvsrTestCipher.h"
#include "zvsrTestDoubles.h"
#include "zvsrTestTempStorage.h"

namespace {

constexpr uint32_t kBlock = 4096;

std::string Text(const EzvBaseException& e) {
  return zvStringToUtf8(e.Message());
}

class FileImplTest : public TzvTempFolderTest {
protected:
  void SetUp() override {
    zvplFileFaults().Clear();
    TzvXorTestEngine::Register();
  }
  void TearDown() override {
    zvplFileFaults().Clear();
    for (auto& f : fFiles) {
      fBM->RemoveFile(f.get());
      if (f->FileIsOpen() || f->dfiOpenError != 0) {
        f->dfiWriteRequest.clear();
        try {
          f->CloseFile();
        } catch (...) {
        }
      }
    }
    fFiles.clear();
    fBM.reset();
    TzvXorTestEngine::Unregister();
  }

  // A file on disk with a "TST!" header of aUsed blocks and data blocks 1 .. aUsed-1 (fill 0x40 + number).
  TzvString MakeDiskFile(const char16_t* aName, uint32_t aUsed) {
    const TzvString name = TempFolder.FileName(aName);
    std::ofstream out(zvStringToUtf8(name), std::ios::binary);
    const std::vector<uint8_t> header = zvTestHeaderImage(TzvBlockSize::zvbs4k, aUsed, 47500);
    out.write(reinterpret_cast<const char*>(header.data()), kBlock);
    for (uint32_t n = 1; n < aUsed; ++n) {
      const std::vector<uint8_t> block = zvTestBlockImage(kBlock, n, static_cast<uint8_t>(0x40 + n));
      out.write(reinterpret_cast<const char*>(block.data()), kBlock);
    }
    return name;
  }

  std::vector<uint8_t> RawBlock(const TzvString& aName, TzvBlockNumber aNumber) {
    std::ifstream in(zvStringToUtf8(aName), std::ios::binary);
    std::vector<uint8_t> data(kBlock);
    in.seekg(std::streamoff(aNumber) * kBlock);
    in.read(reinterpret_cast<char*>(data.data()), kBlock);
    return data;
  }

  int64_t RawSize(const TzvString& aName) {
    struct stat st;
    return ::stat(zvStringToUtf8(aName).c_str(), &st) == 0 ? st.st_size : -1;
  }

  // An object of the table (overlapped) or the side-file class, not opened.
  TzvBaseWin32File* NewFile(const TzvString& aName, bool aTable = true) {
    fFiles.emplace_back(static_cast<TzvBaseWin32File*>(TzvBaseFile::Alloc(aTable, aName, fBM.get())));
    return fFiles.back().get();
  }

  // A table file opened and registered with the cache (block 0 read).
  TzvBaseWin32File* OpenTable(const TzvString& aName, const TzvString& aEngine = TzvString(),
                              const TzvUnicodeStrings& aPasswords = {}) {
    TzvBaseWin32File* f = NewFile(aName);
    f->fiEncryptionEngineName = aEngine;
    f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false, false);
    TzvReleaseMethod release;
    PzvBlock block = nullptr;
    bool readOnly = false;
    EXPECT_EQ(fBM->AddFile(f, nullptr, aPasswords, false, release, block, readOnly), 0u);
    if (block != nullptr) release(block);
    return f;
  }

  // A new table file with a header and aBlocks data blocks (fill 0x70 + number), committed.
  TzvBaseWin32File* CreateTable(const TzvString& aName, uint32_t aBlocks, const TzvString& aEngine = TzvString()) {
    TzvBaseWin32File* f = NewFile(aName);
    f->fiZorvaVersion = 47500;
    f->fiEncryptionEngineName = aEngine;
    f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false, true);
    TzvTestTransaction trans(fBM.get());
    EXPECT_EQ(f->AddHeader(&trans, {u"secret"}, zvcTestSignature), 0u);
    for (uint32_t i = 0; i < aBlocks; ++i) {
      TzvBlockAccess access(f, nullptr, u"t", 0);
      std::unique_ptr<TzvBaseFileHeaderAccess> header(access.HeaderAccess(&trans, true));
      TzvReleaseMethod release;
      PzvBlock b = header->GetNewBlock(&trans, 0, release);
      std::memset(b + zvcBlockCommonHeaderSize, 0x70 + zvBlockThisBlock(b), kBlock - zvcBlockCommonHeaderSize);
      release(b);
    }
    trans.Commit();
    return f;
  }

  // The cached block object of a block, read into the cache first.
  TzvReadOnlyBlock* Cached(TzvBaseFile* aFile, TzvBlockNumber aNumber) {
    zvReadBlockCopy(fBM.get(), aFile, nullptr, aNumber);
    fBM->Lock();
    TzvReadOnlyBlock* b = fBM->bmFindBlock(aFile, aNumber);
    fBM->Unlock();
    return b;
  }

  std::unique_ptr<TzvBufferManager> fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  std::vector<std::unique_ptr<TzvBaseWin32File>> fFiles;
  std::vector<std::string> fLog;
};

// ---- opening and state ----------------------------------------------------------------------------------------------

TEST_F(FileImplTest, ReadOnlyFilesOpenReadOnlyAndWriteThroughNeedsWriteAccess) {
  const TzvString name = MakeDiskFile(u"ro.dat", 2);
  ASSERT_EQ(::chmod(zvStringToUtf8(name).c_str(), 0444), 0);
  TzvBaseWin32File* f = NewFile(name);
  f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, true, false);
  EXPECT_EQ(f->fiOpenMode, TzvOpenMode::omReadOnly);
  EXPECT_FALSE(f->dfiOSWriteThrough);
  EXPECT_FALSE(f->fiIsLink);
  f->CloseFile();

  const TzvString rw = MakeDiskFile(u"rw.dat", 2);
  TzvBaseWin32File* g = NewFile(rw);
  g->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, true, false);
  EXPECT_EQ(g->fiOpenMode, TzvOpenMode::omReadWrite);
  EXPECT_TRUE(g->dfiOSWriteThrough);
  g->CloseFile();

  const TzvString link = TempFolder.FileName(u"link.dat");
  ASSERT_EQ(::symlink(zvStringToUtf8(rw).c_str(), zvStringToUtf8(link).c_str()), 0);
  TzvBaseWin32File* l = NewFile(link);
  l->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
  EXPECT_TRUE(l->fiIsLink);
  EXPECT_EQ(l->fiName, link); // the link's own name is kept, not its target
  l->CloseFile();
}

TEST_F(FileImplTest, LongNameResolvesTheFolderPart) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  TzvBaseWin32File* f = NewFile(TempFolder.FileName(u"./sub/../t.dat"));
  ASSERT_EQ(::mkdir(TempFolder.File("sub").c_str(), 0755), 0);
  f->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(zvStringToUtf8(name).c_str(), real), nullptr);
  EXPECT_EQ(zvStringToUtf8(f->fiName), std::string(real));
  f->CloseFile();
}

TEST_F(FileImplTest, UseWhileClosedOrOpenTwiceIsInvalidData) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  for (bool table : {false, true}) {
    TzvBaseWin32File* f = NewFile(name, table);
    uint8_t buffer[16];
    EXPECT_FALSE(f->FileIsOpen());
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { f->CloseFile(); }, [&] { f->PrepareFlushFile(); }, [&] { f->FlushFile(false, nullptr); },
             [&] { f->ReadFileExactAt(0, 16, buffer); }, [&] { f->WriteFileExactAt(0, 16, buffer); }}) {
      try {
        op();
        ADD_FAILURE() << "an operation on a closed file succeeded";
      } catch (const EzvBaseException& e) {
        EXPECT_EQ(e.ErrorCode(), zvrcInvalidBaseFileData);
      }
    }
    f->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
    try {
      f->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
      ADD_FAILURE() << "a second open succeeded";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcInvalidBaseFileData);
    }
    f->CloseFile();
  }
}

TEST_F(FileImplTest, FailedOpenReportsTheErrorUntilClosed) {
  TzvBaseWin32File* f = NewFile(TempFolder.FileName(u"missing.dat"));
  try {
    f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, false, false);
    FAIL();
  } catch (const EzvBaseWin32FileException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCannotAccessFile);
    EXPECT_NE(Text(e).find("INTERNAL: File could not be opened"), std::string::npos);
    EXPECT_NE(Text(e).find(zvplErrorText(ENOENT)), std::string::npos);
  }
  EXPECT_EQ(f->dfiOpenError, uint32_t(ENOENT));
  uint8_t buffer[16];
  EXPECT_THROW(f->ReadFileExactAt(0, 16, buffer), EzvBaseException);
  f->CloseFile(); // clears the error, touches no handle
  EXPECT_EQ(f->dfiOpenError, 0u);
  EXPECT_FALSE(f->FileIsOpen());
}

TEST_F(FileImplTest, FailedReopenLeavesTheErrorForEveryLaterCall) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  TzvBaseWin32File* f = NewFile(name);
  f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, false, false);
  f->ReopenFile(); // a working reopen changes nothing visible
  uint8_t buffer[kBlock];
  f->ReadFileExactAt(0, kBlock, buffer);
  zvplFileFaults().FailOpen = 1; // the first attempt fails, the retry after 25 ms works
  f->ReopenFile();
  EXPECT_EQ(f->dfiOpenError, 0u);
  f->ReadFileExactAt(0, kBlock, buffer);

  ASSERT_EQ(::unlink(zvStringToUtf8(name).c_str()), 0);
  EXPECT_THROW(f->ReopenFile(), EzvBaseWin32FileException);
  EXPECT_EQ(f->dfiOpenError, uint32_t(ENOENT));
  for (int i = 0; i < 2; ++i) {
    try {
      f->ReadFileExactAt(0, kBlock, buffer);
      FAIL();
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcCannotAccessFile);
      EXPECT_NE(Text(e).find(zvplErrorText(ENOENT)), std::string::npos);
    }
  }
  f->CloseFile();
  EXPECT_EQ(f->dfiOpenError, 0u);
}

// Reads run while a flush reopens the descriptor (block reads of a table file without any lock, reads of a side
// file under its position lock): every read finds an open descriptor of this file, never a closed one and never a
// number the kernel has meanwhile given to another file.
TEST_F(FileImplTest, ReadsDuringAReopenAlwaysReadThisFile) {
  const std::string other = zvStringToUtf8(TempFolder.FileName(u"other.dat"));
  {
    std::ofstream out(other, std::ios::binary);
    const std::vector<uint8_t> junk(2 * kBlock, 0xEE);
    out.write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
  }
  for (const bool table : {true, false}) {
    SCOPED_TRACE(table ? "table file" : "side file");
    TzvBaseWin32File* f = NewFile(MakeDiskFile(table ? u"t.dat" : u"s.dat", 3), table);
    f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false, false);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> failures{0}, wrong{0}, reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        std::vector<uint8_t> buffer(kBlock);
        while (!stop.load()) {
          try {
            f->ReadFileExactAt(kBlock, kBlock, buffer.data());
            if (buffer[100] != 0x41) ++wrong;
          } catch (const EzvBaseException&) {
            ++failures;
          }
          ++reads;
        }
      });
    // Other opens take the numbers a closed descriptor frees.
    threads.emplace_back([&] {
      while (!stop.load()) {
        int error = 0;
        const int fd = zvplFileOpen(other, TzvplAccess::aRead, TzvplShare::sReadWrite, false, false, error);
        if (fd >= 0) zvplFileClose(fd, error);
      }
    });
    for (int i = 0; i < 500; ++i)
      f->ReopenFile();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads.load() < 1000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    stop = true;
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    f->CloseFile();
  }
}

TEST_F(FileImplTest, ShareModesHoldBetweenOpens) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  using O = TzvOpenMode;
  using S = TzvShareMode;
  struct Case {
    O firstMode;
    S firstShare;
    O secondMode;
    S secondShare;
    bool secondOpens;
  };
  const Case cases[] = {
      {O::omReadWrite, S::smExclusive, O::omReadOnly, S::smShared, false},
      {O::omReadOnly, S::smShared, O::omReadWrite, S::smExclusive, false},
      {O::omReadOnly, S::smShareRead, O::omReadOnly, S::smShared, true},
      {O::omReadOnly, S::smShareRead, O::omReadWrite, S::smShared, false},
      {O::omReadWrite, S::smShared, O::omReadOnly, S::smShareRead, false},
      {O::omReadWrite, S::smShared, O::omReadWrite, S::smShared, true},
  };
  for (const Case& c : cases) {
    TzvBaseWin32File* a = NewFile(name);
    TzvBaseWin32File* b = NewFile(name);
    a->OpenFile(c.firstMode, c.firstShare, false, false);
    bool opened = true;
    try {
      b->OpenFile(c.secondMode, c.secondShare, false, false);
    } catch (const EzvBaseException& e) {
      opened = false;
      EXPECT_EQ(e.ErrorCode(), zvrcCannotAccessFile);
      b->CloseFile();
    }
    EXPECT_EQ(opened, c.secondOpens) << int(c.firstShare) << " then " << int(c.secondShare);
    if (opened) b->CloseFile();
    a->CloseFile();
  }
}

// ---- transfers -------------------------------------------------------------------------------------------------------

TEST_F(FileImplTest, PositionedClassRefusesPositionDependentCalls) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  TzvBaseWin32File* f = NewFile(name, true);
  f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, false, false);
  uint8_t buffer[16] = {};
  const struct {
    std::function<void()> op;
    TzvResult code;
  } cases[] = {{[&] { f->ReadFile(16, buffer); }, zvrcReadFailure},
               {[&] { f->ReadFileExact(16, buffer); }, zvrcReadFailure},
               {[&] { f->WriteFileExact(16, buffer); }, zvrcWriteFailure},
               {[&] { f->PositionFileEOF(); }, zvrcWriteFailure}};
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << "a position-dependent call succeeded";
    } catch (const EzvOverlappedWin32FileException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_NE(Text(e).find("error 50"), std::string::npos) << Text(e);
    }
  }
  f->CloseFile();
}

TEST_F(FileImplTest, SequentialReadsPastTheEndAndShortWrites) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  TzvBaseWin32File* f = NewFile(name, false);
  f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, false, false);
  EXPECT_EQ(f->PositionFileEOF(), 2 * kBlock);
  uint8_t buffer[kBlock];
  EXPECT_EQ(f->ReadFile(kBlock, buffer), 0u);
  try {
    f->ReadFileExact(kBlock, buffer);
    FAIL();
  } catch (const EzvBaseWin32FileException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcReadFailure);
    EXPECT_NE(Text(e).find("Could not read exact number of bytes from file"), std::string::npos);
    EXPECT_NE(Text(e).find("4096 bytes"), std::string::npos);
  }
  // Reads and writes through the position follow each other.
  f->ReadFileExactAt(kBlock, 16, buffer);
  EXPECT_EQ(zvBlockThisBlock(buffer), 1u);
  std::memset(buffer, 0xAB, 16);
  f->WriteFileExact(16, buffer);
  EXPECT_EQ(RawBlock(name, 1)[16], 0xAB);

  // A write the file-size limit cuts short.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 3 * kBlock - 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    f->WriteFileExactAt(2 * kBlock, kBlock, buffer);
    ADD_FAILURE();
  } catch (const EzvBaseWin32FileException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcWriteFailure);
    EXPECT_NE(Text(e).find("Could not write exact number of bytes to file"), std::string::npos) << Text(e);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  f->CloseFile();
}

TEST_F(FileImplTest, ThreadsReadDifferentBlocksAtOnce) {
  const TzvString name = MakeDiskFile(u"t.dat", 64);
  for (bool table : {true, false}) {
    TzvBaseWin32File* f = NewFile(name, table);
    f->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        std::vector<uint8_t> buffer(kBlock);
        for (int i = 0; i < 300; ++i) {
          const uint32_t n = 1 + uint32_t(i * 7 + t * 13) % 63;
          f->ReadFileExactAt(int64_t(n) * kBlock, kBlock, buffer.data());
          if (zvBlockThisBlock(buffer.data()) != n || buffer[kBlock - 1] != uint8_t(0x40 + n)) ++wrong;
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(wrong.load(), 0) << (table ? "positioned class" : "sequential class");
    f->CloseFile();
  }
}

TEST(FileVolumeLimitTest, LimitByFileSystemName) {
  const struct {
    const char16_t* name;
    const char16_t* root;
    int64_t limit;
  } cases[] = {{u"FAT32", u"C:\\", 4294967294LL},
               {u"NTFS", u"C:\\", 9223372036854775807LL},
               {u"FAT16", u"C:\\", 2147483647LL},
               {u"CDFS", u"D:\\", 0},
               {u"FAT", u"A:\\", 1457664},
               {u"FAT", u"B:\\", 2147483647LL},
               {u"ntfs", u"C:\\", 0}, // names are compared exactly
               {u"ext4", u"/", 17592186044416LL},
               {u"xfs", u"/", 9223372036854775807LL},
               {u"btrfs", u"/", 9223372036854775807LL},
               {u"tmpfs", u"/", 0},
               {u"", u"/", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(zvCalcMaxFileSizeFor(c.name, c.root), c.limit) << zvStringToUtf8(c.name);
  EXPECT_EQ(zvCalcMaxFileSize(u"/no/such/folder/t.dat"), 0);
}

TEST_F(FileImplTest, MaxBlocksIsTheVolumeLimitInBlocksCappedAt32Bits) {
  const TzvString name = MakeDiskFile(u"t.dat", 2);
  TzvBaseWin32File* f = OpenTable(name);
  const int64_t limit = zvCalcMaxFileSize(name);
  EXPECT_EQ(f->CalcMaxFileSize(), limit);
  EXPECT_EQ(int64_t(f->fiMaxBlocks), std::min<int64_t>(limit / kBlock, 4294967295LL));
}

TEST_F(FileImplTest, FileIdentityIsStableAcrossReopenAndDiffersBetweenFiles) {
  TzvBaseWin32File* a = NewFile(MakeDiskFile(u"a.dat", 2));
  TzvBaseWin32File* b = NewFile(MakeDiskFile(u"b.dat", 2));
  a->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
  b->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
  const TzvString id = a->GetFileID();
  EXPECT_NE(id, a->FileName()); // the identity part is present
  a->ReopenFile();
  EXPECT_EQ(a->GetFileID(), id);
  EXPECT_NE(b->GetFileID(), id);
  a->CloseFile();
  b->CloseFile();
}

// ---- blocks ------------------------------------------------------------------------------------------------------------

TEST_F(FileImplTest, FlushWritesNewBlocksThenDataThenLowBlocksThenHeader) {
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 10));
  f->fiAttributes.Include(TzvFileAttribute::zvfaReplicationLog);
  fBM->bmReplicationLog = new TzvRecordingReplicationLog(&fLog);
  TzvTestTransaction trans(fBM.get());
  for (TzvBlockNumber n : {5u, 2u})
    zvWriteBlockFill(fBM.get(), f, &trans, n, 0x99);
  for (TzvBlockNumber n : {12u, 10u, 11u}) {
    TzvReleaseMethod release;
    PzvBlock b = fBM->AddBlock(f, &trans, n, release);
    zvSetBlockThisBlock(b, n);
    release(b);
  }
  trans.Commit();
  const std::vector<std::string> expected = {"BeginTrans 1", "BeginFile", "WriteBlock 10", "WriteBlock 11",
                                             "WriteBlock 12", "WriteBlock 5", "WriteBlock 2", "WriteBlock 0",
                                             "EndFile", "EndTrans"};
  EXPECT_EQ(fLog, expected);
  EXPECT_EQ(RawBlock(f->fiName, 5)[100], 0x99);
  EXPECT_EQ(zvBlockThisBlock(RawBlock(f->fiName, 12).data()), 12u);
}

// The write-back's order holds whatever the length of its queue: a commit's few blocks are put in order in place,
// a longer queue by the general sort. Queues on both sides of that limit, changed blocks queued scrambled and the
// new ones backwards; each block is written once, in the order of the classes and numbers.
TEST_F(FileImplTest, FlushOrderHoldsForShortAndLongQueues) {
  constexpr uint32_t kUsed = 100;
  fBM->bmReplicationLog = new TzvRecordingReplicationLog(&fLog);
  // With the header and the two new blocks: queues of 3, 32, 33 and 83 blocks.
  for (const uint32_t changed : {0u, 29u, 30u, 80u}) {
    SCOPED_TRACE(changed);
    fLog.clear();
    const std::u16string name = u"order" + zvIntToDecStr(int32_t(changed)) + u".dat";
    TzvBaseWin32File* f = OpenTable(MakeDiskFile(name.c_str(), kUsed));
    f->fiAttributes.Include(TzvFileAttribute::zvfaReplicationLog);
    std::vector<TzvBlockNumber> expected = {0, kUsed, kUsed + 1};
    TzvTestTransaction trans(fBM.get());
    for (uint32_t i = 0; i < changed; ++i) {
      // 37 and kUsed - 1 have no common divisor: distinct blocks 1 .. kUsed - 1 in a scrambled order.
      const TzvBlockNumber n = 1 + (i * 37) % (kUsed - 1);
      zvWriteBlockFill(fBM.get(), f, &trans, n, uint8_t(0x90 + n % 16));
      expected.push_back(n);
    }
    for (TzvBlockNumber n : {kUsed + 1, kUsed}) {
      TzvReleaseMethod release;
      PzvBlock b = fBM->AddBlock(f, &trans, n, release);
      zvSetBlockThisBlock(b, n);
      release(b);
    }
    trans.Commit();
    std::sort(expected.begin(), expected.end(),
              [](TzvBlockNumber a, TzvBlockNumber b) { return zvFlushOrderLess(a, b, kUsed); });
    std::vector<TzvBlockNumber> written;
    for (const std::string& entry : fLog)
      if (entry.rfind("WriteBlock ", 0) == 0) written.push_back(TzvBlockNumber(std::stoul(entry.substr(11))));
    EXPECT_EQ(written, expected);
    for (TzvBlockNumber n : written) {
      if (n != 0 && n < kUsed) {
        EXPECT_EQ(RawBlock(f->fiName, n)[100], uint8_t(0x90 + n % 16)) << "block " << n;
      }
    }
    EXPECT_EQ(zvBlockThisBlock(RawBlock(f->fiName, kUsed + 1).data()), kUsed + 1);
  }
}

TEST(FileFlushOrderTest, OrderClassesThenNumbers) {
  std::vector<TzvBlockNumber> blocks = {0, 5, 2, 1, 12, 3, 10, 11, 9};
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](TzvBlockNumber a, TzvBlockNumber b) { return zvFlushOrderLess(a, b, 10); });
  EXPECT_EQ(blocks, (std::vector<TzvBlockNumber>{10, 11, 12, 3, 5, 9, 1, 2, 0}));
}

// The write queue's sort gives the order of a stable sort by zvFlushOrderLess: the classes, the numbers within a
// class (up to the largest block number), and queue order among entries of one number, whether they are one object
// queued twice (a group's two commits) or two objects; a queue already in order stays as it is. Short queues and
// long ones take different ways.
TEST_F(FileImplTest, FlushQueueSortsAsTheStableOrder) {
  // Objects of no file, from a pool of the test's own (made and freed under the cache lock): only their numbers are
  // read.
  TzvCacheObjectPool pool(fBM.get(), TzvReadOnlyBlock::kMemorySize);
  const TzvCacheLock lock(fBM.get());
  std::vector<std::unique_ptr<TzvReadOnlyBlock>> objects;
  const auto block = [&](TzvBlockNumber aNumber) {
    objects.emplace_back(new (pool) TzvReadOnlyBlock(fBM.get(), nullptr, aNumber, false));
    return objects.back().get();
  };
  TzvReadOnlyBlock* twice = block(7);
  TzvReadOnlyBlock* sameNumber = block(7);
  TzvReadOnlyBlock* highest = block(UINT32_MAX);
  TzvReadOnlyBlock* belowHighest = block(UINT32_MAX - 1);
  TzvReadOnlyBlock* zero = block(0);
  TzvReadOnlyBlock* one = block(1);
  TzvReadOnlyBlock* three = block(3);
  TzvReadOnlyBlock* past = block(40);
  const struct {
    const char* what;
    std::vector<TzvReadOnlyBlock*> queue;
    uint32_t fileBlocks;
  } cases[] = {
      {"empty", {}, 10},
      {"one entry", {zero}, 10},
      {"in order already", {past, three, twice, one, zero}, 10},
      {"reversed", {zero, one, twice, three, past}, 10},
      {"one object twice", {twice, zero, twice, three}, 10},
      {"two objects of one number", {sameNumber, past, twice, sameNumber, one}, 10},
      {"the largest numbers, all new", {highest, zero, belowHighest, past, one}, 10},
      {"the largest numbers, all in the file", {highest, zero, belowHighest, past, one}, UINT32_MAX},
  };
  const auto stableOrder = [](std::vector<TzvReadOnlyBlock*> aQueue, uint32_t aFileBlocks) {
    std::stable_sort(aQueue.begin(), aQueue.end(), [aFileBlocks](const TzvReadOnlyBlock* a, const TzvReadOnlyBlock* b) {
      return zvFlushOrderLess(a->robBlockNum, b->robBlockNum, aFileBlocks);
    });
    return aQueue;
  };
  // Each case as it stands (a few blocks are sorted in place) and repeated past 32 entries (the radix sort's way).
  for (const auto& c : cases)
    for (const int copies : {1, 9}) {
      std::vector<TzvReadOnlyBlock*> given;
      for (int i = 0; i < copies; ++i)
        given.insert(given.end(), c.queue.begin(), c.queue.end());
      std::vector<TzvReadOnlyBlock*> queue = given;
      zvSortFlushQueue(queue, c.fileBlocks);
      EXPECT_EQ(queue, stableOrder(given, c.fileBlocks)) << c.what << ", " << copies << " copies";
    }
  // A commit's queue of thousands of blocks in the order they were first changed, some of them twice.
  std::vector<TzvReadOnlyBlock*> blocks;
  for (TzvBlockNumber n = 0; n < 3000; ++n)
    blocks.push_back(block(n * 7919 % 3001));
  std::vector<TzvReadOnlyBlock*> large;
  uint32_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1103515245u + 12345u;
    large.push_back(blocks[(state >> 8) % blocks.size()]);
  }
  std::vector<TzvReadOnlyBlock*> sorted = large;
  zvSortFlushQueue(sorted, 2500);
  EXPECT_EQ(sorted, stableOrder(large, 2500));
}

// A changed image that names another block is refused by the commit's check before any image is committed or
// written, wherever it stands among the changed blocks (a first copy made in the small change's way or one that took
// the committed memory over), and the transaction stays whole: mended, it commits.
TEST_F(FileImplTest, AnImageNamingAnotherBlockFailsTheCommitBeforeAnyBlockChanges) {
  constexpr TzvBlockNumber kBlocks = 48;
  for (const TzvBlockNumber bad : {TzvBlockNumber(2), TzvBlockNumber(40), kBlocks - 1}) {
    SCOPED_TRACE(testing::Message() << "bad block " << bad);
    const TzvString name = MakeDiskFile((u"v" + zvUtf8ToString(std::to_string(bad)) + u".dat").c_str(), kBlocks);
    TzvBaseWin32File* f = OpenTable(name);
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kBlocks; ++n)
      zvWriteBlockFill(fBM.get(), f, &trans, n, 0x11);
    const auto setNumber = [&](TzvBlockNumber aNumber) {
      TzvReleaseMethod release;
      PzvBlock image = fBM->GetBlock(f, &trans, bad, true, release);
      zvSetBlockThisBlock(image, aNumber);
      release(image);
    };
    setNumber(bad + 1);
    EXPECT_ANY_THROW(trans.Commit());
    for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
      ASSERT_EQ(RawBlock(name, n)[100], 0x40 + n) << "block " << n << " on disk";
      ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, nullptr, n)[100], 0x40 + n) << "block " << n << " committed";
      ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, &trans, n)[100], 0x11) << "block " << n << " in the transaction";
    }
    setNumber(bad);
    trans.Commit();
    for (TzvBlockNumber n = 1; n < kBlocks; ++n) {
      ASSERT_EQ(RawBlock(name, n)[100], 0x11) << "block " << n << " on disk";
      ASSERT_EQ(zvBlockThisBlock(RawBlock(name, n).data()), n) << "block " << n << " on disk";
    }
  }
}

TEST_F(FileImplTest, GrowthHappensInOneStepBeforeTheWrites) {
  const struct {
    uint32_t fileBlocks;
    TzvGrowSize initial, grow;
    TzvBlockNumber highest;
    int64_t expectedBlocks;
  } cases[] = {{90, 1, 16, 100, 112}, {1000, 1, 1, 1000, 1100}, {10, 1, 1, 10, 11}, {10, 1, 1, 5, 10},
               {10, 64, 16, 12, 65}}; // the initial size counts as a highest block
  for (const auto& c : cases) {
    const TzvString name = MakeDiskFile(u"g.dat", c.fileBlocks);
    TzvBaseWin32File* f = OpenTable(name);
    f->fiInitialSize = c.initial;
    f->fiGrowSize = c.grow;
    TzvTestTransaction trans(fBM.get());
    TzvReleaseMethod release;
    PzvBlock b = fBM->AddBlock(f, &trans, c.highest, release);
    zvSetBlockThisBlock(b, c.highest);
    release(b);
    trans.Commit();
    EXPECT_EQ(RawSize(name), c.expectedBlocks * kBlock) << c.fileBlocks << " blocks, highest " << c.highest;
    fBM->RemoveFile(f);
    f->CloseFile();
  }
}

TEST_F(FileImplTest, GrowthCoversEveryBlockTheHeaderCounts) {
  // Blocks 2 .. 5 are added in one commit and block 5 is freed again in it: it is never written, but the header
  // counts it, and a file that did not hold it would be refused as corrupt when it is opened again.
  const TzvString name = TempFolder.FileName(u"freed.dat");
  TzvBaseWin32File* f = CreateTable(name, 1);
  ASSERT_EQ(RawSize(name), 4 * kBlock);
  {
    TzvTestTransaction trans(fBM.get());
    TzvBlockAccess access(f, nullptr, u"t", 0);
    std::unique_ptr<TzvBaseFileHeaderAccess> header(access.HeaderAccess(&trans, true));
    for (int i = 0; i < 4; ++i) {
      TzvReleaseMethod release;
      PzvBlock b = header->GetNewBlock(&trans, 0, release);
      std::memset(b + zvcBlockCommonHeaderSize, 0x55, kBlock - zvcBlockCommonHeaderSize);
      release(b);
    }
    fBM->DiscardBlock(f, 5, &trans);
    header.reset();
    trans.Commit();
  }
  EXPECT_EQ(f->fiUsedBlocks, 6u);
  EXPECT_EQ(RawSize(name), 6 * kBlock);
  fBM->RemoveFile(f);
  f->CloseFile();
  TzvBaseWin32File* g = OpenTable(name);
  EXPECT_EQ(g->fiUsedBlocks, 6u);
  EXPECT_EQ(zvReadBlockCopy(fBM.get(), g, nullptr, 4)[100], 0x55);
}

TEST_F(FileImplTest, NewFileGrowsToFourBlocksAndReadsBackAfterReopen) {
  const TzvString name = TempFolder.FileName(u"new.dat");
  TzvBaseWin32File* f = CreateTable(name, 1);
  EXPECT_EQ(RawSize(name), 4 * kBlock);
  const std::vector<uint8_t> before = zvReadBlockCopy(fBM.get(), f, nullptr, 1);
  EXPECT_EQ(before[100], 0x71);
  fBM->RemoveFile(f);
  f->CloseFile();

  TzvBaseWin32File* g = OpenTable(name);
  EXPECT_EQ(g->fiUsedBlocks, 2u);
  EXPECT_EQ(zvReadBlockCopy(fBM.get(), g, nullptr, 1), before);
}

TEST_F(FileImplTest, ABlockQueuedTwiceIsWrittenAndReportedOnce) {
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 6));
  f->fiAttributes.Include(TzvFileAttribute::zvfaReplicationLog);
  TzvRecordingReplicationLog log(&fLog);
  TzvReadOnlyBlock* b = Cached(f, 4);
  const int64_t written = fBM->BlocksWritten();
  f->WriteBlock(b);
  f->WriteBlock(b);
  EXPECT_TRUE(b->robUnwritten);
  f->PrepareFlushFile();
  f->FlushFile(false, &log);
  EXPECT_EQ(fLog, (std::vector<std::string>{"BeginFile", "WriteBlock 4", "EndFile"}));
  EXPECT_EQ(fBM->BlocksWritten() - written, 1);
  EXPECT_FALSE(b->robUnwritten);
  EXPECT_EQ(b->robRefCount.load(), 0);
  EXPECT_TRUE(f->dfiWriteRequest.empty());
}

TEST_F(FileImplTest, WithoutTheAttributeTheReplicationLogIsNotCalled) {
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 6));
  TzvRecordingReplicationLog log(&fLog);
  f->WriteBlock(Cached(f, 3));
  f->PrepareFlushFile();
  f->FlushFile(false, &log);
  EXPECT_TRUE(fLog.empty());
}

TEST_F(FileImplTest, FailSafeFlushSyncsEvenWhenEmptyThroughItsOwnDescriptor) {
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 3));
  zvplFileFaults().FailSync = 1;
  try {
    f->FlushFile(true, nullptr);
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcWriteFailure);
    EXPECT_NE(Text(e).find("Error when flushing file"), std::string::npos);
  }
  f->FlushFile(false, nullptr); // an unsafe flush neither syncs nor reopens
  zvplFileFaults().FailSync = 1;
  f->FlushFile(false, nullptr);
  EXPECT_EQ(zvplFileFaults().FailSync.load(), 1);
  zvplFileFaults().FailSync = 0;
  // With its name gone the file is still the one open: the empty fail-safe flush syncs it (a fault shows that it
  // does) and leaves no open error behind (nothing is opened again by the name).
  ASSERT_EQ(::unlink(zvStringToUtf8(f->fiName).c_str()), 0);
  zvplFileFaults().FailSync = 1;
  EXPECT_THROW(f->FlushFile(true, nullptr), EzvBaseException);
  f->FlushFile(true, nullptr);
  EXPECT_EQ(f->dfiOpenError, 0u);
  EXPECT_TRUE(f->FileIsOpen());
  f->CloseFile();
  EXPECT_FALSE(f->FileIsOpen());
}

// A commit writes, grows and syncs the file it opened, whatever another program put under its name meanwhile: a
// descriptor opened again by the name would be that other file's, take the next blocks and give the table's share
// lock up. The file keeps its descriptor, so the lock holds over the whole commit.
TEST_F(FileImplTest, ACommitWritesTheFileItOpenedAndKeepsItsLockWhateverTheNameHolds) {
  const TzvString name = MakeDiskFile(u"t.dat", 3);
  const std::string path = zvStringToUtf8(name);
  const std::string moved = path + ".moved";
  TzvBaseWin32File* f = OpenTable(name);
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  {
    std::ofstream out(path, std::ios::binary);
    const std::vector<uint8_t> junk(3 * kBlock, 0xEE);
    out.write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
  }
  // A commit that grows the file (in one step before its writes), then a fail-safe flush of a changed block.
  {
    TzvTestTransaction trans(fBM.get());
    TzvReleaseMethod release;
    PzvBlock b = fBM->AddBlock(f, &trans, 5, release);
    zvSetBlockThisBlock(b, 5);
    std::memset(b + zvcBlockCommonHeaderSize, 0x77, kBlock - zvcBlockCommonHeaderSize);
    release(b);
    trans.Commit();
  }
  TzvReadOnlyBlock* one = Cached(f, 1);
  f->WriteBlock(one);
  f->PrepareFlushFile();
  f->FlushFile(true, nullptr);

  EXPECT_EQ(RawSize(name), int64_t(3 * kBlock));
  EXPECT_EQ(RawBlock(name, 1)[100], 0xEE);
  EXPECT_EQ(RawBlock(name, 2)[100], 0xEE);
  EXPECT_GE(RawSize(zvUtf8ToString(moved)), int64_t(6 * kBlock));
  EXPECT_EQ(RawBlock(zvUtf8ToString(moved), 5)[100], 0x77);
  uint8_t block[kBlock];
  f->ReadFileExactAt(kBlock, kBlock, block);
  EXPECT_EQ(block[100], 0x41);
  for (const std::string& p : {moved, path}) {
    int error = 0;
    const int fd = zvplFileOpen(p, TzvplAccess::aReadWrite, TzvplShare::sNone, false, false, error);
    if (p == moved) {
      EXPECT_LT(fd, 0) << "the table's share lock was given up";
    } else {
      EXPECT_GE(fd, 0) << "the file under the name was taken: " << error;
    }
    if (fd >= 0) zvplFileClose(fd, error);
  }
}

TEST_F(FileImplTest, FailSafeFlushSyncsBeforeAndAfterTheHeader) {
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 6));
  f->WriteBlock(Cached(f, 3));
  f->WriteBlock(Cached(f, 0));
  f->PrepareFlushFile();
  zvplFileFaults().FailSync = 1; // the first sync runs before block 0 is written
  EXPECT_THROW(f->FlushFile(true, nullptr), EzvBaseException);
  ASSERT_EQ(f->dfiWriteRequest.size(), 1u);
  EXPECT_EQ(f->dfiWriteRequest[0]->robBlockNum, 0u);
  f->FlushFile(true, nullptr);
  EXPECT_TRUE(f->dfiWriteRequest.empty());
}

TEST_F(FileImplTest, AFailedWriteStopsTheFlushAndTheNextFlushFinishesIt) {
  TzvBaseWin32File* f = CreateTable(TempFolder.FileName(u"enc.dat"), 7, u"xortest");
  f->fiAttributes.Include(TzvFileAttribute::zvfaReplicationLog);
  TzvRecordingReplicationLog log(&fLog);
  std::vector<TzvReadOnlyBlock*> blocks;
  for (TzvBlockNumber n : {0u, 5u, 3u, 4u}) {
    blocks.push_back(Cached(f, n));
    f->WriteBlock(blocks.back());
  }
  f->PrepareFlushFile();
  zvplFileFaults().FailWrite = 2; // block 3 goes out, block 4 fails
  try {
    f->FlushFile(false, &log);
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcWriteFailure);
  }
  EXPECT_EQ(fLog, (std::vector<std::string>{"BeginFile", "WriteBlock 3", "WriteBlock 4"})); // no EndFile
  EXPECT_FALSE(blocks[2]->robUnwritten);
  for (TzvReadOnlyBlock* b : {blocks[0], blocks[1], blocks[3]})
    EXPECT_TRUE(b->robUnwritten);
  ASSERT_EQ(f->dfiWriteRequest.size(), 3u);
  EXPECT_EQ(f->dfiWriteRequest.front()->robBlockNum, 4u);
  for (TzvReadOnlyBlock* b : blocks)
    EXPECT_EQ(b->robRefCount.load(), 0);
  EXPECT_TRUE(blocks[0]->boCacheBlock->cbWriteProtected);
  // The lock is free: another thread can take it.
  std::thread([&] {
    fBM->Lock();
    fBM->Unlock();
  }).join();

  fLog.clear();
  f->FlushFile(false, &log);
  EXPECT_EQ(fLog, (std::vector<std::string>{"BeginFile", "WriteBlock 4", "WriteBlock 5", "WriteBlock 0", "EndFile"}));
  EXPECT_TRUE(f->dfiWriteRequest.empty());
}

TEST_F(FileImplTest, ConsecutiveBlocksGoOutTogetherAndAFailedWriteKeepsTheRestQueued) {
  const TzvString name = MakeDiskFile(u"t.dat", 9);
  TzvBaseWin32File* f = OpenTable(name);
  std::vector<TzvReadOnlyBlock*> blocks;
  for (TzvBlockNumber n : {0u, 3u, 4u, 5u, 7u, 8u}) {
    blocks.push_back(Cached(f, n));
    f->WriteBlock(blocks.back());
  }
  // The disk loses the data blocks, so each one the flush writes shows again.
  {
    std::fstream io(zvStringToUtf8(name), std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> zeros(std::size_t(6) * kBlock, 0);
    io.seekp(3 * kBlock);
    io.write(zeros.data(), std::streamsize(zeros.size()));
  }
  const auto onDisk = [&](TzvBlockNumber aNumber) {
    return RawBlock(name, aNumber) == zvTestBlockImage(kBlock, aNumber, static_cast<uint8_t>(0x40 + aNumber));
  };
  f->PrepareFlushFile();
  zvplFileFaults().FailWrite = 2; // blocks 3, 4 and 5 go out together: 3 is written, 4 fails
  EXPECT_THROW(f->FlushFile(false, nullptr), EzvBaseException);
  EXPECT_TRUE(onDisk(3));
  for (TzvBlockNumber n : {4u, 5u, 7u, 8u})
    EXPECT_FALSE(onDisk(n)) << n;
  EXPECT_FALSE(blocks[1]->robUnwritten);
  for (TzvReadOnlyBlock* b : {blocks[0], blocks[2], blocks[3], blocks[4], blocks[5]})
    EXPECT_TRUE(b->robUnwritten) << b->robBlockNum;
  std::vector<TzvBlockNumber> queued;
  for (TzvReadOnlyBlock* b : f->dfiWriteRequest)
    queued.push_back(b->robBlockNum);
  EXPECT_EQ(queued, (std::vector<TzvBlockNumber>{4, 5, 7, 8, 0}));
  for (TzvReadOnlyBlock* b : blocks)
    EXPECT_EQ(b->robRefCount.load(), 0) << b->robBlockNum; // no pin left behind

  f->FlushFile(false, nullptr);
  EXPECT_TRUE(f->dfiWriteRequest.empty());
  for (TzvBlockNumber n : {3u, 4u, 5u, 7u, 8u})
    EXPECT_TRUE(onDisk(n)) << n;
  for (TzvReadOnlyBlock* b : blocks)
    EXPECT_FALSE(b->robUnwritten);
  EXPECT_EQ(RawSize(name), 9 * kBlock);
}

TEST_F(FileImplTest, GrowthFailureRaisesBeforeAnyWrite) {
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 4));
  TzvTestTransaction trans(fBM.get());
  TzvReleaseMethod release;
  PzvBlock b = fBM->AddBlock(f, &trans, 9, release);
  zvSetBlockThisBlock(b, 9);
  release(b);
  zvplFileFaults().FailGrow = 1;
  try {
    trans.Commit();
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcWriteFailure);
    EXPECT_NE(Text(e).find("Error when setting end-of-file"), std::string::npos);
  }
  EXPECT_TRUE(f->dfiWriteRequest.empty()); // taken back
  EXPECT_EQ(RawSize(f->fiName), 4 * kBlock);
  delete trans.btTransLevelsTail;
}

// A commit's preparation orders and grows the file by the size the file object keeps instead of asking the OS each
// time: every way the size changes must reach it. A size taken too small would cut the file at the next growth (the
// block written past the end below would be lost). After each change a commit adds block 5 (within the file, past
// the table's blocks) and block 12 (past the table's end, before the block written far out). Both file classes: the
// table class writes at offsets, the side-file class through the descriptor's position.
TEST_F(FileImplTest, TheSizeACommitGrowsByFollowsEveryChangeOfTheFile) {
  const std::vector<uint8_t> far = zvTestBlockImage(kBlock, 30, 0x3E);
  const auto commitOne = [&](TzvBaseWin32File* f, uint8_t aFill) {
    TzvTestTransaction trans(fBM.get());
    zvWriteBlockFill(fBM.get(), f, &trans, 1, aFill);
    trans.Commit();
  };
  // Opens the file object and registers it with the cache (block 0 read).
  const auto openAndAdd = [&](TzvBaseWin32File* f) {
    f->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false, false);
    TzvReleaseMethod release;
    PzvBlock header = nullptr;
    bool readOnly = false;
    EXPECT_EQ(fBM->AddFile(f, nullptr, {}, false, release, header, readOnly), 0u);
    if (header != nullptr) release(header);
  };
  const auto writeFarElsewhere = [&](TzvBaseWin32File* f) {
    std::fstream out(zvStringToUtf8(f->fiName), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(30) * kBlock);
    out.write(reinterpret_cast<const char*>(far.data()), kBlock);
  };
  const struct {
    const char* Name;
    std::function<void(TzvBaseWin32File*)> Change;
  } cases[] = {
      {"a block written past the end",
       [&](TzvBaseWin32File* f) { f->WriteFileExactAt(30 * kBlock, kBlock, far.data()); }},
      {"a block written past the end after a commit",
       [&](TzvBaseWin32File* f) {
         commitOne(f, 0x21);
         f->WriteFileExactAt(30 * kBlock, kBlock, far.data());
       }},
      {"the file written by another descriptor while closed",
       [&](TzvBaseWin32File* f) {
         commitOne(f, 0x22);
         fBM->RemoveFile(f);
         f->CloseFile();
         writeFarElsewhere(f);
         openAndAdd(f);
       }},
      {"the file written by another descriptor, then reopened",
       [&](TzvBaseWin32File* f) {
         commitOne(f, 0x23);
         writeFarElsewhere(f);
         f->ReopenFile();
       }},
  };
  int index = 0;
  for (const bool table : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (table ? ", table class" : ", side-file class"));
      const TzvString name = MakeDiskFile(u"s.dat", 4);
      ASSERT_EQ(::rename(zvStringToUtf8(name).c_str(),
                         zvStringToUtf8(name + zvIntToStr(int64_t(++index))).c_str()), 0);
      TzvBaseWin32File* f = NewFile(name + zvIntToStr(int64_t(index)), table);
      openAndAdd(f);
      f->fiGrowSize = 1;
      f->fiInitialSize = 1;
      c.Change(f);
      ASSERT_EQ(RawSize(f->fiName), 31 * kBlock);
      TzvTestTransaction trans(fBM.get());
      for (const TzvBlockNumber n : {5u, 12u}) {
        TzvReleaseMethod release;
        PzvBlock b = fBM->AddBlock(f, &trans, n, release);
        zvSetBlockThisBlock(b, n);
        std::memset(b + zvcBlockCommonHeaderSize, 0x50 + int(n), 100);
        release(b);
      }
      trans.Commit();
      EXPECT_EQ(RawSize(f->fiName), 31 * kBlock);
      EXPECT_EQ(RawBlock(f->fiName, 30), far);
      for (const TzvBlockNumber n : {5u, 12u})
        EXPECT_EQ(RawBlock(f->fiName, n)[100], 0x50 + n) << n;
      fBM->RemoveFile(f);
      f->CloseFile();
    }
}

TEST_F(FileImplTest, CountersCountOneReadAndOneWritePerBlock) {
  TzvSessionStats stats(u"user", u"here");
  stats.Enter();
  TzvBaseWin32File* f = OpenTable(MakeDiskFile(u"t.dat", 6));
  const int64_t reads = fBM->BlocksRead(), writes = fBM->BlocksWritten();
  for (TzvBlockNumber n : {1u, 2u, 3u})
    f->WriteBlock(Cached(f, n));
  f->PrepareFlushFile();
  f->FlushFile(false, nullptr);
  EXPECT_EQ(fBM->BlocksRead() - reads, 3);
  EXPECT_EQ(fBM->BlocksWritten() - writes, 3);
  const TzvSessionStatsCounters counters = stats.Update();
  EXPECT_GE(counters[TzvSessionStatsCounter::sscBlocksRead], 3);
  EXPECT_EQ(counters[TzvSessionStatsCounter::sscBlocksWritten], 3);
  stats.Leave();
}

// A commit larger than the cache writes its spilled images from the temporary storage and lets them go there; the
// committed objects of those blocks must go with them (they hold no memory and sit in no replacement list, so no pass
// would ever free them), while readers on other threads read the table throughout: every image they get is whole,
// the committed one before or after the commit. Twice: a second commit over blocks the first one let go.
TEST_F(FileImplTest, ACommitLargerThanTheCacheKeepsNoObjectsOfTheBlocksItWroteFromTheTemporaryStorage) {
  constexpr uint32_t kBlocks = 300;
  constexpr int32_t kBudget = 16;
  auto* store = new TzvMapTempStorage(100000);
  delete fBM->bmTempStore;
  fBM->bmTempStore = store;
  TzvBaseWin32File* f = CreateTable(TempFolder.FileName(u"big.dat"), kBlocks);
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, kBudget / 2);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, kBudget - kBudget / 2);
  fBM->Unlock();
  const auto fill = [](int aRound, TzvBlockNumber aNumber) {
    return static_cast<uint8_t>(aRound == 0 ? 0x70 + aNumber : 0x10 * aRound + aNumber % 13);
  };
  std::atomic<int> committed{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::string> faults[3];
  std::vector<std::thread> readers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      uint32_t n = 1 + 97 * static_cast<uint32_t>(r);
      while (!stop.load() && std::chrono::steady_clock::now() < deadline && faults[r].size() < 5) {
        n = n % kBlocks + 1;
        const int before = committed.load();
        std::vector<uint8_t> image = zvReadBlockCopy(fBM.get(), f, nullptr, n);
        const int after = committed.load();
        const uint8_t first = image[zvcBlockCommonHeaderSize];
        const bool whole = std::all_of(image.begin() + zvcBlockCommonHeaderSize, image.end(),
                                       [first](uint8_t b) { return b == first; });
        bool known = false;
        // A read during a commit may see its images before the commit is noted here.
        for (int round = before; round <= std::min(after + 1, 2); ++round)
          known = known || first == fill(round, n);
        if (zvBlockThisBlock(image.data()) != n || !whole || !known)
          faults[r].push_back("block " + std::to_string(n) + " read " + std::to_string(first));
        reads.fetch_add(1);
      }
    });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
      zvWriteBlockFill(fBM.get(), f, &trans, n, fill(round, n));
    ASSERT_GT(store->Stored(), int32_t(kBlocks / 2)) << "the copies did not spill";
    trans.Commit();
    committed.store(round);
    // Objects of the blocks whose images are cached, and a few more for the readers' loads; before, one object for
    // every block written from the temporary storage stayed.
    fBM->Lock();
    const int64_t objects = fBM->bmBlockObjectPool().SlotsInUse();
    fBM->Unlock();
    EXPECT_LE(objects, 3 * kBudget) << "objects of blocks no longer cached stayed";
  }
  const auto waited = std::chrono::steady_clock::now();
  while (reads.load() < 3000 && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - waited < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  for (std::thread& t : readers)
    t.join();
  for (const auto& list : faults)
    EXPECT_TRUE(list.empty()) << list.front();
  EXPECT_EQ(fBM->CheckLists(), "");
  for (TzvBlockNumber n = 1; n <= kBlocks; ++n) {
    ASSERT_EQ(RawBlock(f->fiName, n)[100], fill(2, n)) << "block " << n << " on disk";
    ASSERT_EQ(zvReadBlockCopy(fBM.get(), f, nullptr, n)[100], fill(2, n)) << "block " << n << " through the cache";
  }
}

// ---- encryption ---------------------------------------------------------------------------------------------------------

TEST_F(FileImplTest, EncryptedTableKeepsTheHeaderInClearAndTheRestEncrypted) {
  const TzvString name = TempFolder.FileName(u"enc.dat");
  TzvBaseWin32File* f = CreateTable(name, 3, u"xortest");
  ASSERT_NE(f->fiEncryptionEngine, nullptr);
  EXPECT_EQ(TzvXorTestEngine::LastRandomizer.load() % kBlock, 0u);

  const std::vector<uint8_t> header = RawBlock(name, 0);
  EXPECT_EQ(zvBlockSignature(header.data()), zvcTestSignature);
  uint32_t stored;
  std::memcpy(&stored, header.data() + 60, 4);
  EXPECT_EQ(stored, TzvXorTestEngine::HeaderChecksum(header.data()));
  // The cached header carries the checksum too and is protected again.
  TzvReadOnlyBlock* zero = f->fiBlockZero;
  EXPECT_EQ(std::memcmp(zero->boCacheBlock->Block(), header.data(), kBlock), 0);
  EXPECT_TRUE(zero->boCacheBlock->cbWriteProtected);

  for (TzvBlockNumber n = 1; n <= 3; ++n) {
    std::vector<uint8_t> raw = RawBlock(name, n);
    EXPECT_NE(raw[100], uint8_t(0x70 + n));
    // The base form passes the block's byte position as the randomizer.
    auto* engine = static_cast<TzvXorTestEngine*>(f->fiEncryptionEngine);
    engine->DecodeBlock(raw.data(), kBlock, n * kBlock);
    EXPECT_EQ(zvBlockThisBlock(raw.data()), n);
    EXPECT_EQ(raw[100], uint8_t(0x70 + n));
  }
  const std::vector<uint8_t> two = zvReadBlockCopy(fBM.get(), f, nullptr, 2);
  fBM->RemoveFile(f);
  f->CloseFile();

  TzvBaseWin32File* g = OpenTable(name, u"xortest", {u"secret"});
  EXPECT_EQ(zvReadBlockCopy(fBM.get(), g, nullptr, 2), two);
  std::vector<uint8_t> cookie;
  std::vector<uint8_t> buffer(kBlock);
  g->ReadDecryptFileExactAt(3 * kBlock, kBlock, buffer.data(), cookie);
  EXPECT_EQ(buffer[100], 0x73);
  // The unbuffered write encrypts the same way.
  buffer[100] = 0x11;
  g->WriteEncryptFileExactAt(3 * kBlock, kBlock, buffer.data(), cookie);
  EXPECT_NE(RawBlock(name, 3)[100], 0x11);
  g->ReadDecryptFileExactAt(3 * kBlock, kBlock, buffer.data(), cookie);
  EXPECT_EQ(buffer[100], 0x11);
}

TEST_F(FileImplTest, EngineWithCookiesExtendsTheChecksumAndKeepsCookiesPerBlock) {
  const TzvString name = TempFolder.FileName(u"enc.dat");
  TzvBaseWin32File* f = CreateTable(name, 2, u"xorcookie");
  EXPECT_EQ(f->fiChecksum.size(), 4u);
  TzvReadOnlyBlock* one = Cached(f, 1);
  ASSERT_EQ(one->robEncryptionCookie.size(), 1u);
  const std::vector<uint8_t> image = zvReadBlockCopy(fBM.get(), f, nullptr, 2);
  fBM->RemoveFile(f);
  f->CloseFile();
  TzvBaseWin32File* g = OpenTable(name, u"xorcookie", {u"secret"});
  const std::vector<uint8_t> back = zvReadBlockCopy(fBM.get(), g, nullptr, 2);
  EXPECT_TRUE(std::equal(image.begin(), image.end() - 1, back.begin())); // the last byte holds the cookie
  EXPECT_EQ(Cached(g, 2)->robEncryptionCookie.size(), 1u);
}

TEST_F(FileImplTest, CorruptHeaderChecksumIsReportedOnRead) {
  const TzvString name = TempFolder.FileName(u"enc.dat");
  TzvBaseWin32File* f = CreateTable(name, 1, u"xortest");
  fBM->RemoveFile(f);
  f->CloseFile();
  {
    std::fstream io(zvStringToUtf8(name), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(30);
    io.put(char(0x5C));
  }
  TzvBaseWin32File* g = NewFile(name);
  g->fiEncryptionEngineName = u"xortest";
  g->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false, false);
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  try {
    fBM->AddFile(g, nullptr, {u"secret"}, false, release, block, readOnly);
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCorruptHeader);
  }
}

TEST_F(FileImplTest, ReadOnlyPasswordOpensTheTableReadOnly) {
  const TzvString name = TempFolder.FileName(u"enc.dat");
  TzvBaseWin32File* f = CreateTable(name, 1, u"xortest");
  // Block 0 is cached: the engine authenticates the passwords again.
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  ASSERT_NE(f->fiBlockZero, nullptr);
  EXPECT_EQ(fBM->AddFile(f, nullptr, {u"readonly"}, false, release, block, readOnly), 0u);
  EXPECT_TRUE(readOnly);
  release(block);
  readOnly = false;
  fBM->RemoveFile(f);
  f->CloseFile();

  TzvBaseWin32File* g = NewFile(name);
  g->fiEncryptionEngineName = u"xortest";
  g->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smShared, false, false);
  EXPECT_EQ(fBM->AddFile(g, nullptr, {u"readonly"}, false, release, block, readOnly), 0u);
  EXPECT_TRUE(readOnly);
  release(block);
  ASSERT_NE(g->fiEncryptionEngine, nullptr); // the read-only grant still decrypts
  EXPECT_EQ(zvReadBlockCopy(fBM.get(), g, nullptr, 1)[100], 0x71);
  TzvBaseWin32File* h = NewFile(name);
  h->fiEncryptionEngineName = u"xortest";
  h->OpenFile(TzvOpenMode::omReadOnly, TzvShareMode::smShared, false, false);
  EXPECT_EQ(fBM->AddFile(h, nullptr, {u"refuse"}, false, release, block, readOnly), zvrcInvalidPassword);
}

} // namespace
