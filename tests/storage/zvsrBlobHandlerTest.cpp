// BLOB handlers (base, null, passthrough) over a recording BLOB engine, and the external-file BLOB helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrBlobHandlerPassthrough.h"
#include "zvsrCacheFixture.h"
#include "zvsrTestMessage.h"
#include "zvTestFreeGuard.h"

namespace {

// BLOBs in memory; every call is journalled; DeleteBlob of FailDelete raises 8708.
class TzvRecordingBlobEngine : public TzvBaseBlobEngine {
public:
  ZV_CLASSINFO(TzvBaseBlobEngine::TClassInfo)
  using TzvBaseBlobEngine::TzvBaseBlobEngine;

  // Numbers come from LastNr, so the first new BLOB is 101. Indexing the map creates an empty
  // entry, which a following Write then fills.
  void AddBlob(TzvBaseTransaction*, TzvBlobNr& aBlobNr) override {
    aBlobNr = ++LastNr;
    Blobs[aBlobNr];
    Calls.push_back("AddBlob");
  }
  void AddBlobLink(TzvBaseTransaction*, const TzvString&, TzvBlobNr, TzvBlobNr& aBlobNr) override {
    aBlobNr = ++LastNr;
    Calls.push_back("AddBlobLink");
  }
  void AddFileBlob(TzvBaseTransaction*, const TzvString&, TzvBlobNr& aBlobNr) override {
    aBlobNr = ++LastNr;
    Calls.push_back("AddFileBlob");
  }
  // The call is journalled before the failure is raised, so a test can see which delete was tried
  // last. A failing BLOB stays in the map.
  void DeleteBlob(TzvBaseTransaction*, TzvBlobNr aBlobNr) override {
    Calls.push_back("DeleteBlob " + std::to_string(aBlobNr));
    if (aBlobNr == FailDelete) throw EzvBaseBlobEngineException(zvrcRecordDeleted);
    Blobs.erase(aBlobNr);
  }
  bool FreeBlob(TzvBaseTransaction*, TzvBlobNr) override { return true; }
  // An unknown number yields length 0, because indexing the map adds an empty BLOB for it.
  TzvResult GetBlobLength(TzvBaseTransaction*, TzvBlobNr aBlobNr, const TzvBlobLinkGetLength&,
                          uint32_t& aLength) override {
    Calls.push_back("GetBlobLength");
    aLength = static_cast<uint32_t>(Blobs[aBlobNr].size());
    return 0;
  }
  bool IsFileBlob(TzvBaseTransaction*, TzvBlobNr, TzvString&) override { return false; }
  // Gives the same answer for every number, which lets a test check that the handler passes name
  // and number through unchanged.
  bool IsBlobLink(TzvBaseTransaction*, TzvBlobNr, TzvString& aName, TzvBlobNr& aNr) override {
    aName = u"Other";
    aNr = 5;
    return true;
  }
  // Appends at most the bytes that exist: from "abcdef", offset 2 and length 3 give "cde", while
  // offset 4 and length 9 give "ef". An offset at or past the end appends nothing and still
  // succeeds.
  TzvResult Read(TzvBaseTransaction*, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const TzvBlobLinkRead&,
                 TzvStream* aStream) override {
    Calls.push_back("Read");
    const std::string& b = Blobs[aBlobNr];
    if (aOffset < b.size())
      aStream->WriteBuffer(b.data() + aOffset, static_cast<int32_t>(std::min<size_t>(aLen, b.size() - aOffset)));
    return 0;
  }
  void Truncate(TzvBaseTransaction*, TzvBlobNr aBlobNr, uint32_t aLen) override {
    Calls.push_back("Truncate " + std::to_string(aLen));
    Blobs[aBlobNr].resize(aLen);
  }
  // Grows the BLOB when the data reaches past its end but does not shrink it. Writing "HI" at 0
  // over "hello" leaves "HIllo", so a caller replacing a value must truncate as well.
  void Write(TzvBaseTransaction*, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob) override {
    Calls.push_back("Write " + std::to_string(aLen));
    std::string& b = Blobs[aBlobNr];
    if (b.size() < aOffset + aLen) b.resize(aOffset + aLen);
    b.replace(aOffset, aLen, static_cast<const char*>(aBlob), aLen);
  }

  std::map<TzvBlobNr, std::string> Blobs;
  std::vector<std::string> Calls;
  // Starting at 100 keeps new numbers clear of the small ones the tests put into records by hand.
  TzvBlobNr LastNr = 100;
  // The default 0 makes no delete of a real BLOB fail, since 0 stands for no BLOB.
  TzvBlobNr FailDelete = 0;
};
ZV_DEFINE_CLASSINFO(TzvRecordingBlobEngine, TzvBaseBlobEngine::TClassInfo,
                    (u"TzvRecordingBlobEngine", &TzvBaseBlobEngine::zvClassInfo, nullptr));

// Field numbers within the record. The marked set of GetBlobs counts differently, by BLOB index,
// where the memo is 0 and the picture is 1.
constexpr int32_t cMemo = zvcFakeMemo, cPic = zvcFakePic;

class BlobHandlerTest : public CacheFixture {
protected:
  // Each step needs the one before it: the dictionary classes come before the table, the session
  // before its cursor, the table's BLOB descriptor before the engine, and cursor and engine before
  // the handler. The record starts through InitRecord with both BLOB fields unset.
  void SetUp() override {
    zvsdRegisterDictionaryClasses();
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    zvBuildFakeCursorTable(table);
    cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &table, 0);
    if (table.BlobDescriptor() == nullptr) table.AddBlobDescriptor();
    blobEngine = std::make_unique<TzvRecordingBlobEngine>(table.BlobDescriptor(), TzvBlockAccessList{&access}, nullptr);
    handler =
        zvCreateServerObject<TzvPassthroughBlobHandler>(cursor, blobEngine.get(), nullptr, table.FieldsDescriptor());
    record.assign(static_cast<size_t>(table.FieldsDescriptor()->RecordLength()) + 4, 0);
    table.FieldsDescriptor()->InitRecord(record.data());
  }
  // Takes things down in reverse: the handler goes before the session whose cursor it was given,
  // and the dictionary classes are unregistered once the engine is freed. The null checks cover a
  // SetUp that stopped early.
  void TearDown() override {
    if (handler != nullptr) handler->Free();
    if (session != nullptr) session->Close();
    engine.Free();
    zvsdUnregisterDictionaryClasses();
    CacheFixture::TearDown();
  }
  // The field receives a pointer to the number, so passing 0 stores the number zero, which is a
  // different state from a NULL field.
  void SetBlob(int32_t aField, TzvBlobNr aNr) { table.FieldsDescriptor()->SetRecordField(aField, record.data(), &aNr); }

  // Members are destroyed in reverse order of declaration. The BLOB engine, declared later, goes
  // before the table, the access and this file that it was built on.
  TzvMemoryBlockFile file{nullptr, u"/data/t.blb"};
  TzvBlockAccess access{&file, nullptr, u"t", 1};
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  TzvDataDictionary table;
  TzvFakeCursor* cursor = nullptr;
  std::unique_ptr<TzvRecordingBlobEngine> blobEngine;
  TzvPassthroughBlobHandler* handler = nullptr;
  std::vector<uint8_t> record;
};

// ---- GetBlobs
// ----------------------------------------------------------------------------------------------------------

TEST_F(BlobHandlerTest, GetBlobsListsNonZeroNumbersOfMarkedFields) {
  TzvBlobNr nrs[2] = {};
  // The count works both ways: the capacity of the array going in, the number of BLOBs found
  // coming out. A null record is an error and still sets it to 0.
  uint16_t count = 2;
  EXPECT_EQ(handler->GetBlobs(nullptr, nullptr, count, nrs), zvrcInvalidParameter);
  EXPECT_EQ(count, 0);
  // NULL and zero numbers: nothing, whatever the capacity.
  SetBlob(cPic, 0);
  count = 0;
  EXPECT_EQ(handler->GetBlobs(record.data(), nullptr, count, nrs), 0);
  EXPECT_EQ(count, 0);

  // One BLOB does not fit a capacity of 0. A capacity of 2 with a null array is refused with the
  // same code.
  SetBlob(cPic, 12);
  count = 0;
  EXPECT_EQ(handler->GetBlobs(record.data(), nullptr, count, nrs), zvrcOutOfRange);
  count = 2;
  EXPECT_EQ(handler->GetBlobs(record.data(), nullptr, count, nullptr), zvrcOutOfRange);
  SetBlob(cMemo, 11);
  count = 2;
  EXPECT_EQ(handler->GetBlobs(record.data(), nullptr, count, nrs), 0);
  ASSERT_EQ(count, 2);
  // Numbers follow the field order, memo before picture, although the picture was set first.
  EXPECT_EQ(nrs[0], 11);
  EXPECT_EQ(nrs[1], 12);
  // Only BLOB index 1 marked: the memo is skipped although it holds a BLOB.
  const TzvMarkedBlobsByBlobIdx marked = {2};
  count = 2;
  EXPECT_EQ(handler->GetBlobs(record.data(), &marked, count, nrs), 0);
  ASSERT_EQ(count, 1);
  // Results are packed from the start of the array: the skipped memo leaves no gap.
  EXPECT_EQ(nrs[0], 12);
}

// ---- null handler
// ------------------------------------------------------------------------------------------------------

TEST_F(BlobHandlerTest, TheNullHandlerRefusesEveryBlobOperation) {
  auto* null = zvCreateServerObject<TzvNullBlobHandler>(cursor);
  TzvBlobNr nr = 3;
  bool flag = false;
  uint32_t length = 0;
  TzvBytesStream stream;
  const TzvRecID id{1, 0};
  struct Case {
    // Must match the method name exactly, because the expected message is built from it.
    const char* name;
    std::function<TzvResult()> call;
  };
  const Case cases[] = {
      {"BlobCreate", [&] { return null->BlobCreate(nullptr, id, cMemo, nr); }},
      {"BlobCreateFile", [&] { return null->BlobCreateFile(nullptr, id, cMemo, u"f", nr); }},
      {"BlobCreateLink", [&] { return null->BlobCreateLink(nullptr, id, cMemo, u"T", 1, nr); }},
      {"BlobDelete", [&] { return null->BlobDelete(nullptr, id, cMemo, nr); }},
      {"BlobFree", [&] { return null->BlobFree(nullptr, id, cMemo, nr, flag); }},
      {"BlobTruncate", [&] { return null->BlobTruncate(nullptr, id, cMemo, nr, 0); }},
      {"BlobWrite", [&] { return null->BlobWrite(nullptr, id, cMemo, nr, 0, 1, "x"); }},
      {"BlobReplace", [&] { return null->BlobReplace(nullptr, id, cMemo, nr, 1, "x"); }},
      {"BlobGetLength", [&] { return null->BlobGetLength(nullptr, id, cMemo, false, nr, length); }},
      {"BlobRead", [&] { return null->BlobRead(nullptr, id, cMemo, false, nr, 0, 1, &stream, nullptr); }},
      {"BlobModified", [&] { return null->BlobModified(nullptr, id, cMemo, nr, flag); }},
      {"BlobAddToCache", [&] { return null->BlobAddToCache(nullptr, id, cMemo, nr, 1, "x"); }},
      {"BlobCacheFlushed", [&] { return null->BlobCacheFlushed(nullptr, id, cMemo, nr, nullptr); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), zvrcCapabilityNotSupported) << c.name;
    // Read right after its own call, since the next refused call leaves a new last message.
    EXPECT_EQ(zvsrLastMessage(), zvUtf8ToString(std::string(c.name) + " not supported by TzvNullBlobHandler"));
  }
  // Filled beforehand so that the empty name below shows the call cleared it.
  TzvString name = u"left";
  TzvBlobNr src = 0;
  EXPECT_FALSE(null->BlobIsLink(nullptr, id, cMemo, nr, name, src));
  EXPECT_TRUE(name.empty());
  EXPECT_FALSE(null->BlobVerifyNr(nullptr, id, cMemo, nr));
  // The record does hold a BLOB number, yet the null handler reports none and succeeds even
  // without an array.
  SetBlob(cMemo, 9);
  uint16_t count = 4;
  EXPECT_EQ(null->GetBlobs(record.data(), nullptr, count, nullptr), 0);
  EXPECT_EQ(count, 0);
  // Unlike the BLOB calls, the record hooks succeed, so records can still be inserted, changed and
  // deleted with this handler.
  EXPECT_EQ(null->AfterDelete(nullptr, id, record.data()), 0);
  EXPECT_EQ(null->BeforeInsert(nullptr, record.data()), 0);
  EXPECT_EQ(null->BeforeModify(nullptr, id, record.data(), record.data()), 0);
  EXPECT_EQ(null->AfterModify(nullptr, id, record.data(), record.data()), 0);
  EXPECT_FALSE(null->NeedNested());
  null->Free();
}

// ---- passthrough
// -------------------------------------------------------------------------------------------------------

TEST_F(BlobHandlerTest, ReplaceCreatesTruncatesOrOverwrites) {
  const TzvRecID id{1, 0};
  TzvBlobNr nr = 0;
  // Nothing on number 0.
  EXPECT_EQ(handler->BlobReplace(nullptr, id, cMemo, nr, 0, nullptr), 0);
  EXPECT_EQ(nr, 0);
  EXPECT_TRUE(blobEngine->Calls.empty());
  // Data on number 0: a new BLOB with exactly those bytes, no truncation.
  EXPECT_EQ(handler->BlobReplace(nullptr, id, cMemo, nr, 5, "hello"), 0);
  // The first number the engine hands out, 100 + 1, comes back through the in-out parameter, and
  // the calls below work on it.
  EXPECT_EQ(nr, 101);
  EXPECT_EQ(blobEngine->Blobs[101], "hello");
  EXPECT_EQ(blobEngine->Calls, (std::vector<std::string>{"AddBlob", "Write 5"}));
  // A shorter value on an existing BLOB: exactly the new data.
  blobEngine->Calls.clear();
  // The new data is written first and the BLOB is then cut to 2 bytes. Without the cut, the tail
  // of "hello" would remain.
  EXPECT_EQ(handler->BlobReplace(nullptr, id, cMemo, nr, 2, "HI"), 0);
  EXPECT_EQ(blobEngine->Blobs[101], "HI");
  EXPECT_EQ(blobEngine->Calls, (std::vector<std::string>{"Write 2", "Truncate 2"}));
  // Length 0 on a BLOB: truncated, the number kept.
  EXPECT_EQ(handler->BlobReplace(nullptr, id, cMemo, nr, 0, nullptr), 0);
  // An emptied BLOB keeps its number, so the record that refers to it needs no change.
  EXPECT_EQ(nr, 101);
  EXPECT_EQ(blobEngine->Blobs[101], "");
}

TEST_F(BlobHandlerTest, ReadOldIsRefusedAndReadsGoToTheEngine) {
  const TzvRecID id{1, 0};
  // Put straight into the map, so the journal stays empty and the check below can prove that
  // refused calls do not reach the engine.
  blobEngine->Blobs[7] = "abcdef";
  TzvBytesStream stream;
  uint32_t length = 0;
  struct Case {
    const char* name;
    std::function<TzvResult()> call;
  };
  for (const Case& c :
       {Case{"BlobRead", [&] { return handler->BlobRead(nullptr, id, cMemo, true, 7, 0, 6, &stream, nullptr); }},
        Case{"BlobGetLength", [&] { return handler->BlobGetLength(nullptr, id, cMemo, true, 7, length); }}}) {
    EXPECT_EQ(c.call(), zvrcCapabilityNotSupported);
    EXPECT_EQ(zvsrLastMessage(), zvUtf8ToString(std::string(c.name) +
                                                " with aReadOld = True is not supported by TzvPassthroughBlobHandler"));
  }
  EXPECT_TRUE(blobEngine->Calls.empty());
  EXPECT_EQ(handler->BlobRead(nullptr, id, cMemo, false, 7, 2, 3, &stream, &length), 0);
  // The length is that of the whole BLOB, 6, not of the 3 bytes that were read.
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "cde");
  bool changed = false;
  EXPECT_EQ(handler->BlobModified(nullptr, id, cMemo, 7, changed), zvrcCapabilityNotSupported);
  EXPECT_EQ(zvsrLastMessage(), u"BlobModified not supported by TzvPassthroughBlobHandler");
  TzvString name;
  TzvBlobNr src = 0;
  EXPECT_TRUE(handler->BlobIsLink(nullptr, id, cMemo, 7, name, src));
  EXPECT_EQ(name, u"Other");
  EXPECT_EQ(src, 5);
}

TEST_F(BlobHandlerTest, AfterDeleteDeletesTheRecordsBlobs) {
  const TzvRecID id{1, 0};
  TzvTestTransaction trans(fBM.get());
  // NULL and zero numbers: no engine call.
  SetBlob(cPic, 0);
  // A zero number stands for no BLOB. Passing it on would ask the engine to delete a BLOB that
  // does not exist.
  EXPECT_EQ(handler->AfterDelete(&trans, id, record.data()), 0);
  EXPECT_TRUE(blobEngine->Calls.empty());

  SetBlob(cMemo, 21);
  SetBlob(cPic, 22);
  EXPECT_EQ(handler->AfterDelete(&trans, id, record.data()), 0);
  EXPECT_EQ(blobEngine->Calls, (std::vector<std::string>{"DeleteBlob 21", "DeleteBlob 22"}));
  // The state is checked after the successful delete too, so the corruption seen later must come
  // from the failing one.
  EXPECT_EQ(trans.CheckState(), 0);

  // A failing delete ends the loop, becomes the result and marks the transaction corrupted.
  blobEngine->Calls.clear();
  // The memo is handled first, so failing on 21 leaves 22 untried. The engine raises, but the
  // caller gets a result code, and the corrupted transaction can then just be rolled back.
  blobEngine->FailDelete = 21;
  EXPECT_EQ(handler->AfterDelete(&trans, id, record.data()), zvrcRecordDeleted);
  EXPECT_EQ(blobEngine->Calls, (std::vector<std::string>{"DeleteBlob 21"}));
  EXPECT_EQ(trans.CheckState(), zvrcTransactionCorrupt);
  trans.Rollback();
}

// ---- external-file BLOBs
// -----------------------------------------------------------------------------------------------

class FileBlobTest : public BlobHandlerTest {
protected:
  // Builds a permitted folder, "tables", with a file outside it and two ways out: link.txt points
  // to the outside file and up points to the parent folder. The process id in the name keeps
  // concurrent runs apart, and whatever an earlier run with the same id left is removed first.
  void SetUp() override {
    BlobHandlerTest::SetUp();
    root = std::filesystem::temp_directory_path() / ("zvfileblob" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "tables" / "sub");
    std::ofstream(root / "tables" / "data.txt") << "0123456789";
    std::ofstream(root / "tables" / "sub" / "inner.txt") << "xyz";
    std::ofstream(root / "secret.txt") << "do not read";
    std::filesystem::create_symlink(root / "secret.txt", root / "tables" / "link.txt");
    std::filesystem::create_directory_symlink(root, root / "tables" / "up");
    file.fiPath = zvUtf8ToString((root / "tables").string() + "/");
    // External files are confined to the configured folder (here the folder the table's files are said to be in).
    zvFileBlobFolder = zvUtf8ToString((root / "tables").string());
  }
  void TearDown() override {
    // The folder setting is global, so it is cleared to keep it from reaching later tests.
    // remove_all deletes symbolic links without following them, so the link back to the parent
    // causes no loop.
    zvFileBlobFolder.clear();
    std::filesystem::remove_all(root);
    BlobHandlerTest::TearDown();
  }
  std::filesystem::path root;
};

TEST_F(FileBlobTest, ReadsInsideTheTableFolder) {
  TzvBytesStream stream;
  // Offset 2 and length 3 of "0123456789" give "234". The stream is not reset between reads, so
  // the next one adds "89" behind it.
  EXPECT_EQ(blobEngine->ReadFileBlob(u"data.txt", 2, 3, &stream), 0);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "234");
  // Past the end: only the bytes there are appended.
  EXPECT_EQ(blobEngine->ReadFileBlob(u"data.txt", 8, 100, &stream), 0);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "23489");
  EXPECT_EQ(blobEngine->ReadFileBlob(u"sub/inner.txt", 0, 10, &stream), 0);
  uint32_t length = 0;
  EXPECT_EQ(blobEngine->GetFileBlobLength(u"data.txt", length), 0);
  EXPECT_EQ(length, 10u);
  // The configured folder replaces the table's.
  zvFileBlobFolder = zvUtf8ToString((root / "tables" / "sub").string());
  // The setting is looked up on each call: the same engine now finds inner.txt directly and no
  // longer finds data.txt, which lies one level up.
  EXPECT_EQ(blobEngine->GetFileBlobLength(u"inner.txt", length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(blobEngine->GetFileBlobLength(u"data.txt", length), zvrcFileBlobOpen);
}

// Without a configured folder no file BLOB is read, not even one beside the table's files.
TEST_F(FileBlobTest, NoFolderConfiguredRefusesEveryFileBlob) {
  zvFileBlobFolder.clear();
  TzvBytesStream stream;
  uint32_t length = 77;
  EXPECT_EQ(blobEngine->ReadFileBlob(u"data.txt", 0, 10, &stream), zvrcFileBlobOpen);
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(blobEngine->GetFileBlobLength(u"data.txt", length), zvrcFileBlobOpen);
  // The name check refuses as well, although the name is harmless and the file exists in the
  // table's folder.
  EXPECT_EQ(zvsrCheckFileBlobName(u"data.txt"), zvrcFileBlobOpen);
}

TEST_F(FileBlobTest, MissingOrEscapingNamesAreRefusedWithTheStreamUnchanged) {
  const TzvString outside = zvUtf8ToString((root / "secret.txt").string());
  // Covers a missing file, climbing with "..", an absolute path, both symbolic links, an empty
  // name and an embedded null character. The explicit length 10 keeps the two characters after
  // "data.txt", which a plain literal would lose.
  for (const TzvString& name :
       {TzvString(u"missing.txt"), TzvString(u"../secret.txt"), TzvString(u"sub/../../secret.txt"), outside,
        TzvString(u"link.txt"), TzvString(u"up/secret.txt"), TzvString(u""), TzvString(u"data.txt\0x", 10)}) {
    TzvBytesStream stream;
    // A value other than 0, so the check below shows that a refused call resets the length.
    uint32_t length = 77;
    EXPECT_EQ(blobEngine->ReadFileBlob(name, 0, 100, &stream), zvrcFileBlobOpen) << zvStringToUtf8(name);
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_EQ(blobEngine->GetFileBlobLength(name, length), zvrcFileBlobOpen) << zvStringToUtf8(name);
    EXPECT_EQ(length, 0u);
    // The check judges the text of the name alone. The missing file and the two links therefore
    // pass it and are refused later, when the file is opened.
    EXPECT_EQ(zvsrCheckFileBlobName(name) == 0,
              name == u"missing.txt" || name == u"link.txt" || name == u"up/secret.txt");
  }
}

} // namespace
