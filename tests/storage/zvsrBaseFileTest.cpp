// Block files, the header-format registry, header accesses and the block access of the storage engines.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsrCacheFixture.h"

namespace {

// Opens block files held in memory through the buffer manager and checks what opening, block
// access and transaction binding leave behind. OpenResult is the common path for header tests: it
// adds the file without a transaction and gives block 0 back at once, so a test sees just the
// result code or the exception. Tests place their own header image with PutBlock before opening,
// because opening is what reads it. After a refusal they check that the file has neither a header
// factory nor a cached block 0. The later tests work on files that are already open and look at
// reference counts, mostly under the cache lock.
TzvResult OpenResult(TzvBufferManager* aBM, TzvBaseFile* aFile) {
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  const TzvResult rc = aBM->AddFile(aFile, nullptr, {}, false, release, block, readOnly);
  if (block != nullptr) release(block);
  return rc;
}

// ---- ReadHeader
// --------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, UnknownSignatureIsNotAZorvaneFile) {
  TzvMemoryBlockFile* f = NewDiskFile(2, u"/data/odd.dat");
  // Replaces block 0 before the open. The size, block count and version match a valid header, so
  // the signature is what makes the open fail.
  f->PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, 2, 47500, 0, zvMakeSignature("XYZ?")));
  try {
    OpenResult(fBM.get(), f);
    FAIL() << "an unknown header format opened";
  } catch (const EzvFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCannotOpenFile);
    EXPECT_EQ(e.ErrorString(), u"\"/data/odd.dat\" is not a Zorvane formatted file, or its file header is corrupt");
  }
  // A refused file must keep no trace of the attempt: a factory or a cached block 0 left here
  // would make it look open.
  EXPECT_EQ(f->fiHeaderAccessFactory, nullptr);
  EXPECT_EQ(f->fiBlockZero, nullptr);
}

TEST_F(CacheFixture, WithoutAnyFormatTheErrorIs15414) {
  TzvMemoryBlockFile* f = NewDiskFile(2);
  // The registry is shared by the whole process, so the format has to be registered again at the
  // end or later tests could open no file.
  TzvTestHeaderFactory::Unregister();
  try {
    OpenResult(fBM.get(), f);
    // ADD_FAILURE lets the function go on. FAIL would return here and skip the Register call
    // below.
    ADD_FAILURE() << "a file opened without header formats";
  } catch (const EzvFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcNoHeaderAccessFactories);
  }
  TzvTestHeaderFactory::Register();
}

TEST_F(CacheFixture, TablesOfANewerVersionAreRefused) {
  struct Case {
    int32_t version;
    TzvResult expected;
  };
  // The version is an integer in ten-thousandths: 47500 stands for 4.7500 and is accepted, 47501
  // is one step newer. This refusal comes back as a result code, not as an exception.
  for (const Case& c : {Case{47500, 0}, Case{47501, zvrcNewerTableVersion}}) {
    TzvMemoryBlockFile* f = NewDiskFile(2, u"/data/v.dat");
    f->PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, 2, c.version));
    EXPECT_EQ(OpenResult(fBM.get(), f), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(f->fiHeaderAccessFactory, nullptr);
      EXPECT_EQ(f->fiBlockZero, nullptr);
      // The exception is built from the code alone, yet its text names the file and both versions.
      // Those details come from the failed open, so it must be built before another error replaces
      // them.
      EzvBaseFileException e(c.expected);
      const TzvString text = zvFormat(u"Table \"/data/v.dat\" was created with version %5.4f of Zorvane, which is "
                                      u"newer than this server's version (%5.4f).",
                                      {4.7501, 4.75});
      EXPECT_EQ(e.ErrorString(), text);
    } else {
      EXPECT_NE(f->fiHeaderAccessFactory, nullptr);
    }
  }
}

TEST_F(CacheFixture, HeaderReadsLearnTheBlockSizeFirst) {
  struct Case {
    TzvBlockSize size;
    std::vector<uint32_t> reads;
  };
  // The first read takes 4096 bytes, enough to learn the block size. For a 4K file that is already
  // the whole header; a 64K file needs a second read of 65536 bytes.
  const Case cases[] = {{TzvBlockSize::zvbs4k, {4096}}, {TzvBlockSize::zvbs64k, {4096, 65536}}};
  for (const Case& c : cases) {
    TzvMemoryBlockFile* f = NewDiskFile(2, u"/data/s.dat", c.size);
    ASSERT_EQ(OpenResult(fBM.get(), f), 0u);
    EXPECT_EQ(f->HeaderReads, c.reads);
    EXPECT_EQ(f->fiBlockSize, c.size);
    EXPECT_EQ(f->fiUsedBlocks, 2u);
    EXPECT_EQ(f->ReadCount, 1); // block 0 loaded into the cache once
  }
}

TEST_F(CacheFixture, AHeaderCountingMoreBlocksThanTheFileHoldsIsCorrupt) {
  // Every block number the engines follow is bounded by the used-block count: it must fit the file on disk.
  const struct {
    TzvBlockSize size;
    // held is the number of blocks put in the file, used is the number its header claims. With 3
    // held, a claim of 2 or 3 opens and a claim of 4 is corrupt.
    uint32_t held, used;
    TzvResult expected;
  } cases[] = {
      {TzvBlockSize::zvbs4k, 3, 3, 0},
      {TzvBlockSize::zvbs4k, 3, 2, 0}, // blocks beyond the count: a file grown ahead of its header
      {TzvBlockSize::zvbs4k, 3, 4, zvrcCorruptHeader},
      {TzvBlockSize::zvbs4k, 3, 0xFFFFFFFFu, zvrcCorruptHeader},
      {TzvBlockSize::zvbs64k, 2, 2, 0},
      {TzvBlockSize::zvbs64k, 2, 3, zvrcCorruptHeader}, // counted in blocks of the file's own size
  };
  for (const auto& c : cases) {
    TzvMemoryBlockFile* f = NewDiskFile(c.held, u"/data/short.dat", c.size);
    f->PutBlock(0, zvTestHeaderImage(c.size, c.used, 47500));
    // An accepted file returns its code and a corrupt one raises. Both outcomes end up in code, so
    // one comparison serves every case.
    TzvResult code = 0;
    TzvString message;
    try {
      code = OpenResult(fBM.get(), f);
    } catch (const EzvFileHeaderAccessException& e) {
      code = e.ErrorCode();
      message = e.ErrorString();
    }
    EXPECT_EQ(code, c.expected) << c.held << " blocks held, " << c.used << " counted";
    if (c.expected != 0) {
      EXPECT_NE(message.find(u"/data/short.dat"), TzvString::npos);
      EXPECT_EQ(f->fiHeaderAccessFactory, nullptr);
      EXPECT_EQ(f->fiBlockZero, nullptr);
    }
  }
}

TEST_F(CacheFixture, AnUnregisteredEncryptionEngineIsUnsupported) {
  // Starts as a non-null dummy that is not dereferenced, so the null check below proves that the
  // failed call itself cleared the pointer.
  TzvBaseEncryptionEngine* engine = reinterpret_cast<TzvBaseEncryptionEngine*>(1);
  EXPECT_EQ(TzvBaseEncryptionEngine::CreateEngine(u"Blow", {}, nullptr, false, false, engine),
            zvrcSubEngineNotSupported);
  EXPECT_EQ(engine, nullptr);
  EzvBaseException e(zvrcSubEngineNotSupported);
  EXPECT_EQ(e.ErrorString(), u"Unknown encryption engine: \"Blow\"");
}

// ---- the registry
// ----------------------------------------------------------------------------------------------------------

TzvBaseFileHeaderAccessFactory* CreateNothing(const TzvBlockSignature&, PzvBlock, TzvBaseFile*) {
  // Creator for a class that is registered just to test the registry. No file is opened with it,
  // so a null result does no harm.
  return nullptr;
}

TEST(HeaderFormatRegistryTest, OneClassPerSignatureWhateverTheCase) {
  // Static, because the registry is given its address. The last argument, 12, is the reserved
  // space that the lookup below must return.
  static const TzvBaseFileHeaderAccessFactory::TzvClass other(&CreateNothing, nullptr, 12);
  EXPECT_THROW(TzvBaseFileHeaderAccessFactory::Register(zvMakeSignature("tst!"), &other), EStringListError);
  TzvBaseFileHeaderAccessFactory::Register(zvMakeSignature("OTH1"), &other);
  // Registered as OTH1 and found as oth1: the lookup ignores case.
  EXPECT_EQ(TzvBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(zvMakeSignature("oth1")), 12);
  // Removes the entry by class, not by signature. The same lookup that returned 12 must now raise.
  TzvBaseFileHeaderAccessFactory::UnRegister(&other);
  try {
    TzvBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(zvMakeSignature("OTH1"));
    FAIL();
  } catch (const EzvFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcHeaderAccessNotSupported);
  }
}

TEST(HeaderFormatRegistryTest, CheckValidRefusesAnUnknownSignature) {
  TzvDataDictionary dd;
  dd.SetHeaderSignature(zvMakeSignature("NONE"));
  try {
    TzvBaseFileHeaderAccessFactory::CheckValid(&dd, false);
    FAIL();
  } catch (const EzvFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcHeaderAccessNotSupported);
  }
  // The same dictionary passes once its signature is a registered one, so the signature alone
  // caused the refusal above.
  dd.SetHeaderSignature(zvcTestSignature);
  EXPECT_NO_THROW(TzvBaseFileHeaderAccessFactory::CheckValid(&dd, false));
}

// ---- block identity
// --------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, VerifyIDAcceptsOwnNumberAndZeroForTheMainOwner) {
  TzvMemoryBlockFile* f = OpenDiskFile(2);
  // The image carries block number 0 in its header, while the calls below present it as block 7.
  std::vector<uint8_t> block = zvTestBlockImage(4096, 0, 0);
  TzvBaseFileHeaderAccessFactory* factory = f->fiHeaderAccessFactory;
  // The third argument is the owner. For owner 0 a stored number of 0 is accepted in place of 7;
  // for owner 5 the same image is corrupt.
  EXPECT_NO_THROW(factory->VerifyID(block.data(), 7, 0));
  try {
    factory->VerifyID(block.data(), 7, 5);
    FAIL();
  } catch (const EzvFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCorruptFile);
    EXPECT_EQ(e.ErrorString(), u"Block 7 is identified as block 0 in the block header in file \"/data/t.dat\"");
  }
  // ValidateBlock gets no owner and refuses the image, so the exception for owner 0 does not
  // extend to it.
  EXPECT_THROW(factory->ValidateBlock(block.data(), 7), EzvFileHeaderAccessException);
}

TEST_F(CacheFixture, AccessOfAMislabelledBlockReleasesItAndRaises) {
  TzvMemoryBlockFile* f = NewDiskFile(4);
  // Block 2 is labelled as block 3, a mismatch that no owner excuses.
  f->PutBlock(2, zvTestBlockImage(4096, 3, 0x10));
  Register(f);
  TzvBlockAccess access(f, nullptr, u"t", 5);
  TzvReleaseMethod release;
  EXPECT_THROW(access.GetBlock(nullptr, 2, 5, false, release), EzvFileHeaderAccessException);
  // The caller receives no release method, so the access must drop its own reference before
  // raising. The count of 0 below shows that it did; a leaked reference would keep the block in
  // use.
  EXPECT_FALSE(release);
  fBM->Lock();
  EXPECT_EQ(fBM->bmFindBlock(f, 2)->robRefCount, 0);
  fBM->Unlock();
  PzvBlock image = access.GetBlock(nullptr, 1, 5, false, release);
  EXPECT_EQ(image[100], Fill(1));
  release(image);
}

// ---- block access
// ----------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, ValidBlockFollowsTheTransactionsView) {
  TzvMemoryBlockFile* f = OpenDiskFile(4);
  TzvBlockAccess access(f, nullptr, u"t", 0);
  TzvTestTransaction grower(fBM.get());
  TzvTestTransaction other(fBM.get());
  {
    // The grower adds two blocks to a file of four, so its own count becomes 6 while the committed
    // count stays 4. The header access is deleted before the checks.
    TzvBaseFileHeaderAccess* header = access.HeaderAccess(&grower, true);
    TzvReleaseMethod release;
    PzvBlock b = header->GetNewBlock(&grower, 0, release);
    release(b);
    b = header->GetNewBlock(&grower, 0, release);
    release(b);
    delete header;
  }
  struct Case {
    uint32_t block;
    TzvBaseTransaction* trans;
    bool valid;
  };
  // Block 0 is the header and not valid as a data block. Blocks 4 and 5 exist for the grower
  // alone; 6 is the first number past its count.
  const Case cases[] = {{0, &grower, false}, {3, nullptr, true}, {4, nullptr, false}, {4, &other, false},
                        {4, &grower, true},  {5, &grower, true}, {6, &grower, false}};
  for (const Case& c : cases)
    EXPECT_EQ(access.ValidBlock(c.block, c.trans), c.valid) << c.block;
  // The overload taking a header access uses the count in that header. Without a transaction this
  // is the committed 4, so block 3 is valid and block 4 is not.
  TzvBaseFileHeaderAccess* clean = access.HeaderAccess(nullptr, false);
  EXPECT_FALSE(access.ValidBlock(0, clean));
  EXPECT_TRUE(access.ValidBlock(3, clean));
  EXPECT_FALSE(access.ValidBlock(4, clean));
  delete clean;
  fBM->RollbackTransaction(&grower);
}

TEST_F(CacheFixture, ChangePasswordIsRefusedWithTheReason) {
  TzvMemoryBlockFile* f = OpenDiskFile(2);
  struct Case {
    int32_t id;
    const char16_t* text;
  };
  // Id 5 fails the root table check. Id 0 passes it and then fails because the file has no
  // encryption engine.
  const Case cases[] = {{5, u"ChangePassword is only allowed for the root table"},
                        {0, u"ChangePassword is only supported for tables with an encryption engine"}};
  for (const Case& c : cases) {
    TzvBlockAccess access(f, nullptr, u"t", c.id);
    try {
      access.ChangePassword(nullptr, u"secret");
      FAIL();
    } catch (const EzvBaseFileException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
      EXPECT_EQ(e.ErrorString(), c.text);
    }
  }
}

TEST_F(CacheFixture, SecondaryHeaderAccessHoldsTheMainOneAndMarkDirtyIsIdempotent) {
  TzvMemoryBlockFile* mainFile = OpenDiskFile(2, u"/data/main.dat");
  TzvMemoryBlockFile* blobFile = OpenDiskFile(2, u"/data/blob.dat");
  TzvBlockAccess mainAccess(mainFile, nullptr, u"t", 0);
  TzvBlockAccess blobAccess(blobFile, &mainAccess, u"t", 0);
  // The instance counter is shared, so the test compares with its value before the call. One
  // HeaderAccess call on the secondary file creates two objects, its own and the main file's.
  const int before = TzvTestHeaderAccess::Instances();
  TzvTestTransaction trans(fBM.get());
  TzvBaseFileHeaderAccess* header = blobAccess.HeaderAccess(&trans, false);
  EXPECT_EQ(TzvTestHeaderAccess::Instances(), before + 2);
  ASSERT_NE(header->MainHeader(), nullptr);
  EXPECT_EQ(header->MainHeader()->BlockAccess(), &mainAccess);
  fBM->Lock();
  EXPECT_EQ(mainFile->fiBlockZero->robRefCount, 1);
  EXPECT_EQ(blobFile->fiBlockZero->robRefCount, 1);
  fBM->Unlock();
  header->MarkDirty(&trans);
  // Taken after the first MarkDirty. A second call must keep the same image, or changes written
  // through the earlier pointer would be lost.
  const PzvBlock dirty = header->Header;
  header->MarkDirty(&trans);
  EXPECT_EQ(header->Header, dirty);
  EXPECT_TRUE(header->IsDirty());
  // Deleting the secondary access also releases the main one, so both block 0 counts return to 0.
  delete header;
  EXPECT_EQ(mainFile->fiBlockZero->robRefCount, 0);
  EXPECT_EQ(blobFile->fiBlockZero->robRefCount, 0);
  fBM->RollbackTransaction(&trans);
}

// ---- files
// -------------------------------------------------------------------------------------------------------------------

TEST_F(CacheFixture, SetTransTwiceBindsTheFileOnce) {
  TzvMemoryBlockFile* f = OpenDiskFile(2);
  TzvTestTransaction trans(fBM.get());
  fBM->Lock();
  f->fiSetTrans(&trans);
  trans.StartNested(true);
  // The second call comes from a nested level. The file stays a single entry, both head and tail
  // of the list, while its level becomes the transaction's last one.
  f->fiSetTrans(&trans);
  fBM->Unlock();
  EXPECT_EQ(trans.btTransFileListHead, f);
  EXPECT_EQ(trans.btTransFileListTail, f);
  EXPECT_EQ(f->fiTransLevel, trans.btTransLevelsTail);
  TzvTestTransaction other(fBM.get());
  // A bound file takes neither another transaction nor null; fiClearTrans is the way to unbind it.
  EXPECT_THROW(f->fiSetTrans(&other), EAssertionFailed);
  EXPECT_THROW(f->fiSetTrans(nullptr), EAssertionFailed);
  fBM->Lock();
  f->fiClearTrans();
  fBM->Unlock();
  EXPECT_EQ(trans.btTransFileListHead, nullptr);
  trans.Rollback();
}

TEST_F(CacheFixture, TemporaryFilesAreNamedMemoryWithUniqueIDs) {
  TzvMemoryBlockFile* a = NewTemporaryFile();
  TzvMemoryBlockFile* b = NewTemporaryFile();
  EXPECT_EQ(a->FileName(), u"(memory)");
  // Temporary files share the name "(memory)", so the ID has to tell them apart. A disk file uses
  // its path for both.
  EXPECT_NE(a->GetFileID(), b->GetFileID());
  TzvMemoryBlockFile* d = NewDiskFile(2, u"/data/x.dat");
  EXPECT_EQ(d->FileName(), u"/data/x.dat");
  EXPECT_EQ(d->GetFileID(), u"/data/x.dat");
}

TEST_F(CacheFixture, IteratorsStopOnRequestAndPassUnreadableBlocksAsNone) {
  TzvMemoryBlockFile* f = NewDiskFile(4);
  int calls = 0;
  EXPECT_EQ(f->IterateBlocks(nullptr,
                             [&](void*, TzvBlockNumber, PzvBlock) {
                               ++calls;
                               return TzvBlockIteratorResult::birStop;
                             }),
            TzvBlockIteratorResult::birStop);
  EXPECT_EQ(calls, 1);
  // One byte short, the four-block file holds three whole blocks, and the iteration visits exactly
  // those.
  f->Bytes.resize(f->Bytes.size() - 1); // the last block cannot be read whole: it is not counted
  std::vector<bool> seen;
  f->IterateBlocksRaw(nullptr, [&](void*, TzvBlockNumber, PzvBlock b) {
    seen.push_back(b != nullptr);
    return TzvBlockIteratorResult::birContinue;
  });
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
}

TEST(BaseFileNameTest, ExpandRelativeFileNameKeepsAbsoluteNames) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zvsr-expand-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  TzvMemoryBlockFile f(nullptr, zvUtf8ToString((dir / "sub" / ".." / "t.dat").string()));
  f.fiPath = zvNormaliseFolder(f.fiPath);
  // The expected folder is canonical because the temporary directory may itself be reached through
  // a symbolic link.
  const TzvString folder = zvUtf8ToString(fs::canonical(dir).string()) + u"/";
  EXPECT_EQ(f.fiPath, folder); // the real path of an existing folder
  EXPECT_EQ(f.ExpandRelativeFileName(u"  /abs/x.dat "), u"/abs/x.dat");
  // A relative name is appended as it stands: the ".." is kept, not resolved. An absolute name
  // just loses its surrounding spaces.
  EXPECT_EQ(f.ExpandRelativeFileName(u"../y.dat"), f.fiPath + u"../y.dat");
  TzvMemoryBlockFile g(nullptr, zvUtf8ToString((dir / "t.dat").string()));
  g.fiPath = zvNormaliseFolder(g.fiPath);
  EXPECT_EQ(g.ExpandRelativeFileName(u"blob.dat"), folder + u"blob.dat");
  // A folder that does not exist has no real path, so the name is resolved as text: "folder/.."
  // cancels out and a closing slash is added.
  EXPECT_EQ(zvNormaliseFolder(u"/no/such/folder/../x"), u"/no/such/x/");
  fs::remove_all(dir);
}

} // namespace
