/*
 * Exercises a list of file descriptors through creation, renaming, moving, removal, change
 * notification and streaming. The fixture starts each test with three files: an unnamed base file
 * at index 0, then "Blb" and "Idx". A file's number is its position, so structural changes
 * renumber the files behind them, and tests read the order back through Extensions(). Hand-written
 * streams come from FilePart and EmptyItemPart, whose write order has to match the order in which
 * the loader reads.
 */
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdTestRoot.h"

namespace {

// The item part of a stand-alone item with nothing in it.
void EmptyItemPart(TzvWriter& w) {
  // A reader takes these values strictly in sequence, so neither their order nor the pairing of
  // the list markers may change.
  w.WriteInteger(3);
  w.WriteListBegin();
  w.WriteListEnd();
  w.WriteInteger(0);
  w.WriteString(u"");
}

// The block size goes into the stream in bytes, not as a TzvBlockSize code. The defaults 4 and 1
// equal those of a new descriptor, so a test varies just the value it is about.
void FilePart(TzvWriter& w, int32_t aVersion, int32_t aBlockSize, int32_t aInitial = 4, int32_t aGrow = 1) {
  EmptyItemPart(w);
  w.WriteInteger(aVersion);
  w.WriteString(u"desc");
  w.WriteInteger(aBlockSize);
  w.WriteInteger(aInitial);
  w.WriteInteger(aGrow);
}

class FileDescriptor : public ::testing::Test {
protected:
  void SetUp() override {
    files = root.AddFiles();
    files->AddFile(u"");
    files->AddFile(u"Blb", TzvBlockSize::zvbs16k, u"BLOBs");
    files->AddFile(u"Idx");
  }
  // Besides collecting the extensions in list order, this checks that each file's stored number
  // equals its index, so every comparison of the order also proves the renumbering.
  std::vector<TzvString> Extensions() const {
    std::vector<TzvString> result;
    for (int32_t i = 0; i < files->FileCount(); ++i) {
      result.push_back(files->FileDescriptor(i)->Extension());
      EXPECT_EQ(files->FileDescriptor(i)->Number(), i);
    }
    return result;
  }
  TzvTestRoot root;
  // Points to the list obtained from root; the fixture doesn't free it.
  TzvFilesDescriptor* files = nullptr;
};

// ---- file descriptor -----------------------------------------------------------------------------------------------

TEST_F(FileDescriptor, BlockSizesInBytes) {
  // With no parent this descriptor can hold sizes and strings, but whatever has to be asked of the
  // dictionary fails, as the usable size does below.
  TzvFileDescriptor file(nullptr);
  EXPECT_EQ(file.BlockSize(), TzvBlockSize::zvbs4k);
  EXPECT_EQ(file.InitialSize(), 4);
  EXPECT_EQ(file.GrowSize(), 1);
  const std::pair<int32_t, TzvBlockSize> valid[] = {{4096, TzvBlockSize::zvbs4k},
                                                    {8192, TzvBlockSize::zvbs8k},
                                                    {16384, TzvBlockSize::zvbs16k},
                                                    {32768, TzvBlockSize::zvbs32k},
                                                    {65536, TzvBlockSize::zvbs64k}};
  for (auto [bytes, code] : valid) {
    file.SetBlockSizeBytes(bytes);
    EXPECT_EQ(file.BlockSize(), code);
    EXPECT_EQ(file.BlockSizeBytes(), bytes);
  }
  // 4194304 is 64 x 65536, a power of two, so being a power of two is not enough: the five sizes
  // above are the accepted ones tried here.
  ZV_EXPECT_RAISES(file.SetBlockSizeBytes(4194304), zvrcInvalidDescriptor, u"4194304 is not a valid BlockSize");
  ZV_EXPECT_RAISES(file.SetBlockSizeBytes(0), zvrcInvalidDescriptor, u"0 is not a valid BlockSize");
  // The refused calls left the last accepted size, 65536 bytes, in place.
  EXPECT_EQ(file.BlockSize(), TzvBlockSize::zvbs64k);
  EXPECT_THROW(file.SetGrowSize(0), ERangeError);

  // The usable size comes from the dictionary above.
  ZV_EXPECT_RAISES(file.UsableBlockSize(), zvrcObjectNotFound, u"No Parent of type");
  // File 1 has 16k blocks, of which 64 bytes are not usable: 16384 - 64 = 16320.
  EXPECT_EQ(files->FileDescriptor(1)->UsableBlockSize(), 16384 - 64);

  EXPECT_EQ(file.FileID(), u"");
  file.SetFileID(u"{F1}");
  EXPECT_EQ(file.FileID(), u"{F1}");
  // The file ID is kept as a custom string under the key $FileID, so it travels wherever the
  // custom strings do.
  EXPECT_EQ(file.CustomStrings().Get(0), u"$FileID={F1}");
}

TEST_F(FileDescriptor, ReadOnlyDictionaryRefusesChanges) {
  root.ReadOnly = true;
  ZV_EXPECT_RAISES(files->FileDescriptor(1)->SetBlockSize(TzvBlockSize::zvbs8k), zvrcDictionaryReadOnly,
                   u"The data dictionary is read only");
  ZV_EXPECT_RAISES(files->AddFile(u"New"), zvrcDictionaryReadOnly, u"read only");
  ZV_EXPECT_RAISES(files->RemoveFile(2), zvrcDictionaryReadOnly, u"read only");
  // This also shows that the refused zvbs8k above was not stored: had it been, going back to 16k
  // would be a change and would raise.
  files->FileDescriptor(1)->SetBlockSize(TzvBlockSize::zvbs16k); // unchanged: no check
  root.ReadOnly = false;
  EXPECT_EQ(files->FileCount(), 3);
}

// ---- files descriptor ----------------------------------------------------------------------------------------------

TEST_F(FileDescriptor, AddingFilesChecksTheirExtensions) {
  // The first file has to have an empty extension and later ones may not. That is why "zv1" fails
  // on the empty list, and why the second u"" fails once a base file exists.
  TzvFilesDescriptor fresh(nullptr);
  ZV_EXPECT_RAISES(fresh.AddFile(u"zv1"), zvrcInvalidFileExtension, u"Invalid file extension: \"zv1\"");
  EXPECT_EQ(fresh.FileCount(), 0);
  fresh.AddFile(u"");
  ZV_EXPECT_RAISES(fresh.AddFile(u""), zvrcInvalidFileExtension, u"Invalid file extension: \"\"");
  ZV_EXPECT_RAISES(fresh.AddFile(u" lead"), zvrcInvalidFileExtension, u"Invalid file extension: \" lead\"");
  fresh.AddFile(u"Blb");
  // Uniqueness ignores case, so "BLB" collides with "Blb". The message quotes the extension as
  // given, not the stored one.
  ZV_EXPECT_RAISES(fresh.AddFile(u"BLB"), zvrcNameNotUnique, u"Duplicated file extension: \"BLB\"");
  EXPECT_EQ(fresh.FileCount(), 2);
  EXPECT_EQ(fresh.GetFileFromExt(u"bLb"), 1);
  EXPECT_EQ(fresh.GetFileFromExt(u"none"), -1);
  EXPECT_EQ(files->FileDescriptor(1)->Desc(), u"BLOBs");
  EXPECT_EQ(files->FileDescriptor(1)->BlockSize(), TzvBlockSize::zvbs16k);
}

TEST_F(FileDescriptor, RenamingMovingAndRemoving) {
  // The duplicate check has to skip the file being renamed, or a change of case alone would be
  // refused.
  files->RenameFile(1, u"BLB"); // its own extension in another case
  EXPECT_EQ(files->FileDescriptor(1)->Extension(), u"BLB");
  ZV_EXPECT_RAISES(files->RenameFile(1, u"idx"), zvrcNameNotUnique, u"Duplicated file extension: \"idx\"");
  ZV_EXPECT_RAISES(files->RenameFile(0, u"Base"), zvrcInvalidDescriptorNumber, u"Index out of bounds: 0");
  // The overload taking an extension looks up the index first. An unknown extension gives -1,
  // which then fails the bounds check, hence the -1 in the message.
  ZV_EXPECT_RAISES(files->RenameFile(u"missing", u"X"), zvrcInvalidDescriptorNumber, u"Index out of bounds: -1");
  ZV_EXPECT_RAISES(files->RenameFile(2, u"x "), zvrcInvalidFileExtension, u"Invalid file extension: \"x \"");
  files->RenameFile(u"blb", u"Memo");

  // The base file can't be moved. With three files the last valid target is 2, so 3 is refused
  // too.
  ZV_EXPECT_RAISES(files->MoveFile(0, 1), zvrcInvalidDescriptorNumber, u"Index out of bounds: 0");
  ZV_EXPECT_RAISES(files->MoveFile(1, 3), zvrcInvalidDescriptorNumber, u"Index out of bounds: 3");
  files->MoveFile(1, 2);
  EXPECT_EQ(Extensions(), (std::vector<TzvString>{u"", u"Idx", u"Memo"}));

  ZV_EXPECT_RAISES(files->RemoveFile(0), zvrcObjectInUse, u"Cannot remove the base file descriptor");
  files->RemoveFile(7); // outside: nothing
  files->RemoveFile(1);
  EXPECT_EQ(Extensions(), (std::vector<TzvString>{u"", u"Memo"}));
  // Two files are left here. An insertion index may equal the count, which appends, so 2 would be
  // accepted and 3 is the first one refused.
  ZV_EXPECT_RAISES(files->InsertFileAt(3, u"X"), zvrcInvalidDescriptorNumber, u"Index out of bounds: 3");
  files->InsertFileAt(1, u"Ins");
  EXPECT_EQ(Extensions(), (std::vector<TzvString>{u"", u"Ins", u"Memo"}));
}

TEST_F(FileDescriptor, CheckValid) {
  files->CheckValid(true);
  TzvFilesDescriptor empty(nullptr);
  ZV_EXPECT_RAISES(empty.CheckValid(false), zvrcInvalidRecordStructure,
                   u"FilesDescriptor requires a minimum of one file");
  // Inserting a named file at 0 is allowed; the check then refuses the named base file.
  files->InsertFileAt(0, u"Front");
  // The insertion pushed the unnamed file from 0 to 1, so the list breaks the rule that file 0 has
  // no extension. Inserting doesn't enforce that rule; CheckValid does.
  ZV_EXPECT_RAISES(files->CheckValid(false), zvrcInvalidFileExtension, u"Invalid file extension.");
}

// Each logged pair is old index, new index, with -1 for the side that doesn't exist: "-1,1" is an
// insertion at 1 and "2,-1" a removal from 2.
TEST_F(FileDescriptor, NotificationsAroundEveryRenumbering) {
  auto* a = new TzvTestItem(&root);
  auto* b = new TzvTestItem(&root);
  a->RegisterFileChangeNotify();
  b->RegisterFileChangeNotify();
  EXPECT_EQ(files->FileChangeNotifyCount(), 2);
  // Requires both listeners to have seen the same calls, then empties both logs, so each
  // expectation covers just the step before it.
  auto calls = [&] {
    EXPECT_EQ(a->FileCalls, b->FileCalls);
    std::vector<std::string> result = a->FileCalls;
    a->FileCalls.clear();
    b->FileCalls.clear();
    return result;
  };
  using V = std::vector<std::string>;
  files->AddFile(u"Plain");
  EXPECT_EQ(calls(), V{});
  files->InsertFileAt(1, u"Ins");
  EXPECT_EQ(calls(), (V{"before -1,1", "after -1,1"}));
  // The fixture's three files plus "Plain" and "Ins" make five, so the new file gets index 5. No
  // existing file changes its number, unlike with the insertion at 1.
  files->InsertFileAt(files->FileCount(), u"Last"); // appending: no after-call
  EXPECT_EQ(calls(), (V{"before -1,5"}));
  files->MoveFile(1, 3);
  EXPECT_EQ(calls(), (V{"before 1,3", "after 1,3"}));
  files->RemoveFile(2);
  EXPECT_EQ(calls(), (V{"before 2,-1", "after 2,-1"}));

  // A referencing item refuses: nothing changes.
  const std::vector<TzvString> before = Extensions();
  // One refusing item is enough to stop a change, even though the other one agrees. The order must
  // be untouched afterwards, so the refusal has to come before the list is altered.
  b->RefuseFileChange = true;
  EXPECT_EQ(zvRaisedBy([&] { files->RemoveFile(1); }).Code, zvrcObjectInUse);
  EXPECT_EQ(zvRaisedBy([&] { files->MoveFile(1, 2); }).Code, zvrcObjectInUse);
  EXPECT_EQ(zvRaisedBy([&] { files->InsertFileAt(1, u"New"); }).Code, zvrcObjectInUse);
  EXPECT_EQ(Extensions(), before);
  b->RefuseFileChange = false;
  // Drops whatever the refused attempts logged, so that the log for Clear starts empty.
  calls();

  // Five files remain. All before-calls run, from the highest index down, ahead of the first
  // after-call, so an item can still refuse while the list is whole. Here the base file goes as
  // well, which RemoveFile(0) refuses.
  files->Clear(true);
  EXPECT_EQ(files->FileCount(), 0);
  EXPECT_EQ(calls(), (V{"before 4,-1", "before 3,-1", "before 2,-1", "before 1,-1", "before 0,-1", "after 4,-1",
                        "after 3,-1", "after 2,-1", "after 1,-1", "after 0,-1"}));
  // Both items unregister before they are freed, and the count of 0 confirms that the list no
  // longer has them registered.
  a->UnregisterFileChangeNotify();
  b->UnregisterFileChangeNotify();
  EXPECT_EQ(files->FileChangeNotifyCount(), 0);
  a->Free();
  b->Free();
}

// ---- streams -------------------------------------------------------------------------------------------------------

TEST_F(FileDescriptor, StreamRoundTripAndEquality) {
  // 100 and 7 differ from the defaults 4 and 1, so a size lost on the way through the stream would
  // be noticed.
  files->FileDescriptor(2)->SetInitialSize(100);
  files->FileDescriptor(2)->SetGrowSize(7);
  files->FileDescriptor(1)->SetFileID(u"F1");
  files->CustomStrings().Add(u"Note=kept");
  TzvBytes data = zvTestWrite([&](TzvWriter& w) { files->SaveToWriter(w, zvcZorvaneVersion); });
  TzvFilesDescriptor copy(&root);
  // The copy already has a base file when it loads. Ending with three files, not four, shows that
  // loading replaces the old content.
  copy.AddFile(u"");
  zvTestRead(data, [&](TzvReader& r) { copy.LoadFromReader(r); });
  EXPECT_TRUE(copy.IsEqual(files));
  EXPECT_EQ(copy.FileCount(), 3);
  // The custom strings of the list and of each file survive the trip.
  EXPECT_EQ(copy.CustomStrings().Values(u"Note"), u"kept");
  EXPECT_EQ(copy.FileDescriptor(1)->FileID(), u"F1");
  EXPECT_EQ(copy.FileDescriptor(2)->InitialSize(), 100);
  EXPECT_EQ(copy.FileDescriptor(2)->Number(), 2);
  copy.FileDescriptor(1)->SetDesc(u"other");
  EXPECT_FALSE(copy.IsEqual(files));
  // The description is put back first, so that the missing file alone accounts for the second
  // inequality.
  copy.FileDescriptor(1)->SetDesc(u"BLOBs");
  copy.RemoveFile(2);
  EXPECT_FALSE(copy.IsEqual(files));

  ZV_EXPECT_RAISES(files->SaveToWriter(*std::make_unique<TzvWriter>(*std::make_unique<TzvBytesStream>()), 19999),
                   zvrcIncompatibleServerVersion, u"");
}

TEST_F(FileDescriptor, ReadingFileParts) {
  // Writes a whole list: item part, list version, file count, then class name, extension and file
  // part for each file. aVersion is the version of the list; the file parts stay at version 1.
  auto stream = [](std::initializer_list<std::pair<const char16_t*, const char16_t*>> aFiles, int32_t aVersion,
                   int32_t aBlockSize, int32_t aInitial = 4) {
    return zvTestWrite([&](TzvWriter& w) {
      EmptyItemPart(w);
      w.WriteInteger(aVersion);
      w.WriteInteger(static_cast<int32_t>(aFiles.size()));
      for (auto [cls, ext] : aFiles) {
        w.WriteString(cls);
        w.WriteString(ext);
        FilePart(w, 1, aBlockSize, aInitial);
      }
    });
  };
  TzvFilesDescriptor target(&root);
  auto read = [&](const TzvBytes& aData) { zvTestRead(aData, [&](TzvReader& r) { target.LoadFromReader(r); }); };

  // A stored 8192 restores zvbs8k; file 0's stored extension is ignored.
  read(stream({{u"TzvFileDescriptor", u"junk"}, {u"tzvfiledescriptor", u"Ext"}}, 1, 8192));
  // Stops here on a wrong count, since the lines below index files 0 and 1. The second class name
  // was written in lower case, so class names are matched regardless of case.
  ASSERT_EQ(target.FileCount(), 2);
  EXPECT_EQ(target.FileDescriptor(0)->Extension(), u"");
  EXPECT_EQ(target.FileDescriptor(1)->Extension(), u"Ext");
  EXPECT_EQ(target.FileDescriptor(1)->BlockSize(), TzvBlockSize::zvbs8k);
  EXPECT_EQ(target.FileDescriptor(1)->Desc(), u"desc");

  ZV_EXPECT_RAISES(read(stream({{u"TzvFileDescriptor", u""}}, 2, 4096)), zvrcIncompatibleStream, u"");
  ZV_EXPECT_RAISES(read(stream({{u"TzvBogusFile", u""}}, 1, 4096)), zvrcUnsupportedDictionaryDescriptor,
                   u"FileDescriptor class is not supported: TzvBogusFile");
  ZV_EXPECT_RAISES(read(stream({{u"TzvFileDescriptor", u""}}, 1, 1000)), zvrcInvalidDescriptor,
                   u"1000 is not a valid BlockSize");
  // A negative size fails with a range error, whereas 1000 above is in range but not one of the
  // block sizes. An initial size of 0 is out of range as well.
  EXPECT_THROW(read(stream({{u"TzvFileDescriptor", u""}}, 1, -4096)), ERangeError);
  EXPECT_THROW(read(stream({{u"TzvFileDescriptor", u""}}, 1, 4096, 0)), ERangeError);

  // The file part carries a version of its own, so it is refused here without a list around it.
  TzvFileDescriptor single(nullptr);
  TzvBytes v2 = zvTestWrite([](TzvWriter& w) { FilePart(w, 2, 4096); });
  ZV_EXPECT_RAISES(zvTestRead(v2, [&](TzvReader& r) { single.LoadFromReader(r); }), zvrcIncompatibleStream,
                   u"Incompatible stream");
}

} // namespace
