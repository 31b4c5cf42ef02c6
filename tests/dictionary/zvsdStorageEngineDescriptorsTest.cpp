/*
 * Checks the descriptors that tell a table which storage engines it uses for records, BLOBs,
 * auto-increment values, streams and heaps. Most tests write a descriptor, or a handmade byte
 * sequence, and load it again, to pin the stream layout for current and old clients and the
 * refusal of unknown versions and classes. A derived descriptor's part follows its base part, each
 * with its own version number. Other tests cover read-only dictionaries, defaults filled in for
 * old parts, and file numbers that follow the table's file list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFieldsTestDictionary.h"
#include "zvsdStorageEngineDescriptors.h"

namespace {

class StorageEngineDescriptor : public ::testing::Test {
protected:
  // Each test gets its own dictionary, so one that makes it read-only or adds files cannot disturb
  // another. Descriptors made in a test body are gone before TearDown frees the dictionary they
  // refer to.
  void SetUp() override { Dict = new TzvTestDictionary(); }
  void TearDown() override { zvFreeAndNil(Dict); }

  // Writes aItem for aClientVersion and reads it into a new item of the same class.
  TzvDictionaryItem* RoundTrip(TzvDictionaryItem* aItem, int32_t aClientVersion) {
    const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) { aItem->SaveToWriter(w, aClientVersion); });
    // The copy is made from the runtime class of the item, so a derived descriptor passed by its
    // base pointer is read by its own loader. The caller owns the copy and has to free it.
    auto* copy = dynamic_cast<TzvDictionaryItem*>(aItem->ClassType().CreateInstance(Dict));
    zvTestRead(bytes, [&](TzvReader& r) { copy->LoadFromReader(r); });
    return copy;
  }

  TzvTestDictionary* Dict = nullptr;
};

// Frees a dictionary item at the end of a scope.
struct TItemFree {
  void operator()(TzvDictionaryItem* aItem) const { aItem->Free(); }
};
using TItemPtr = std::unique_ptr<TzvDictionaryItem, TItemFree>;

// An item part followed by aVersion.
TzvBytes PartWithVersion(int32_t aVersion) {
  return zvTestWrite([&](TzvWriter& w) {
    // The version comes straight after the common item part. A text and a number follow it, so
    // that the stream does not end at the version itself.
    zvWriteOldItemPart(w);
    w.WriteInteger(aVersion);
    w.WriteString(u"engine");
    w.WriteInteger(0);
  });
}

// Checks the values of freshly made descriptors and then which setters respect a read-only
// dictionary. A new heap has no block heap until one is added or filled in.
TEST_F(StorageEngineDescriptor, DefaultsAndHeaderSections) {
  TzvBaseRecordDescriptor record(Dict);
  TzvBaseBlobDescriptor blob(Dict);
  TzvBaseAutoIncDescriptor autoInc(Dict);
  TzvBaseStreamDescriptor stream(Dict);
  TzvBaseRecordCompressionDescriptor compression(Dict);
  TzvBaseHeapDescriptor heap(Dict);
  TzvBaseBlockHeapDescriptor blockHeap(Dict);
  TzvAdvAutoIncDescriptor adv(Dict);
  EXPECT_EQ(record.RecordEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(blob.BlobEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(autoInc.AutoIncEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(stream.StreamEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(heap.HeapEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(blockHeap.BlockHeapEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(compression.RecordCompressionEngine(), u"Smart");
  EXPECT_EQ(record.HeaderSection(), "Record");
  EXPECT_EQ(blob.HeaderSection(), "Blob");
  EXPECT_EQ(autoInc.HeaderSection(), "AutoInc");
  EXPECT_EQ(stream.HeaderSection(), "Stream");
  EXPECT_EQ(record.FileNumber(), 0);
  EXPECT_EQ(adv.InitialValue(), 1u);
  EXPECT_EQ(adv.Step(), 1u);
  EXPECT_EQ(heap.BlockHeapDescriptor(), nullptr);

  // Engine setters check read-only first; the heap engines and the compress type do not.
  Dict->ReadOnly = true;
  ZV_EXPECT_RAISES(record.SetRecordEngine(u"Variable"), zvrcDictionaryReadOnly, u"");
  ZV_EXPECT_RAISES(adv.SetStep(2), zvrcDictionaryReadOnly, u"");
  heap.SetHeapEngine(u"Other");
  blockHeap.SetBlockHeapEngine(u"Other");
  compression.SetCompressType(3);
  EXPECT_EQ(compression.CompressType(), 3);
}

// Each maker builds a fresh descriptor with values that differ from the defaults, so a field lost
// on the way shows up in the comparison. Every one is sent through the stream twice, for the
// current version and for client 19999.
TEST_F(StorageEngineDescriptor, EveryOwnPartRoundTripsForNewAndOldClients) {
  // Named, unlike the other makers, because the compression check after the loop uses it again. It
  // adds no compression part, since an old client would lose it and the copy would no longer be
  // equal.
  auto heapRecord = [&] {
    auto* d = new TzvHeapRecordDescriptor(Dict);
    d->SetRecordEngine(u"Variable");
    d->AddHeapDescriptor()->SetHeapEngine(u"Heap2");
    d->HeapDescriptor()->AddBlockHeapDescriptor()->SetBlockHeapEngine(u"Blocks2");
    return static_cast<TzvDictionaryItem*>(d);
  };
  const std::function<TzvDictionaryItem*()> makers[] = {
      [&] {
        auto* d = new TzvBaseBlockHeapDescriptor(Dict);
        d->SetBlockHeapEngine(u"Blocks");
        return d;
      },
      [&] {
        auto* d = new TzvBaseHeapDescriptor(Dict);
        d->SetHeapEngine(u"Heap");
        // The block heap is needed for equality: a heap without one that is written for an old
        // client comes back with a default block heap.
        d->AddBlockHeapDescriptor();
        return d;
      },
      [&] {
        auto* d = new TzvBaseRecordDescriptor(Dict);
        d->SetRecordEngine(u"Variable");
        return d;
      },
      heapRecord,
      [&] {
        auto* d = new TzvBaseRecordCompressionDescriptor(Dict);
        d->SetRecordCompressionEngine(u"Compressor");
        d->SetCompressType(11);
        return d;
      },
      [&] {
        auto* d = new TzvBaseBlobDescriptor(Dict);
        d->SetBlobEngine(u"Blobby");
        return d;
      },
      [&] {
        auto* d = new TzvHeapBlobDescriptor(Dict);
        d->AddHeapDescriptor()->AddBlockHeapDescriptor();
        return d;
      },
      [&] {
        auto* d = new TzvBaseAutoIncDescriptor(Dict);
        d->SetAutoIncEngine(u"Counter");
        // The number 7 is accepted here, where the test has added no files. Once a file list
        // exists, the setter checks the number against it.
        d->SetFileNumber(7);
        return d;
      },
      [&] {
        auto* d = new TzvAdvAutoIncDescriptor(Dict);
        // This value is above 2147483647, the largest signed 32-bit number, so it shows that the
        // start value survives as an unsigned one in both formats.
        d->SetInitialValue(4000000000u);
        d->SetStep(3);
        return d;
      },
      [&] {
        auto* d = new TzvBaseStreamDescriptor(Dict);
        d->SetStreamEngine(u"Streams");
        return d;
      },
      [&] { return new TzvBaseCustomDescriptor(Dict, u"Custom"); },
  };
  for (const auto& make : makers) {
    for (int32_t client : {zvcZorvaneVersion, 19999}) {
      // Built anew for each client version, so the two round trips share no state.
      TItemPtr original(make());
      SCOPED_TRACE(zvStringToUtf8(original->ClassName()) + " for " + std::to_string(client));
      TItemPtr copy(RoundTrip(original.get(), client));
      if (dynamic_cast<TzvBaseCustomDescriptor*>(original.get()) != nullptr) {
        // The name is the custom descriptor list's business; the part itself is the item part.
        EXPECT_TRUE(copy->IsSameClass(original.get()));
        continue;
      }
      EXPECT_TRUE(copy->IsEqual(original.get()));
    }
  }
  // A heap record for an old client has no compression part.
  TItemPtr withCompression(heapRecord());
  static_cast<TzvHeapRecordDescriptor*>(withCompression.get())->AddRecordCompressionDescriptor();
  TItemPtr newCopy(RoundTrip(withCompression.get(), zvcZorvaneVersion));
  EXPECT_NE(static_cast<TzvHeapRecordDescriptor*>(newCopy.get())->RecordCompressionDescriptor(), nullptr);
  TItemPtr oldCopy(RoundTrip(withCompression.get(), 19999));
  EXPECT_EQ(static_cast<TzvHeapRecordDescriptor*>(oldCopy.get())->RecordCompressionDescriptor(), nullptr);
}

// Three kinds of bad stream must be refused with a clear code: a wrong version in a base part, a
// wrong version in a derived part, and a child descriptor whose class does not fit.
TEST_F(StorageEngineDescriptor, UnknownVersionsAndChildClassesAreRefused) {
  const TzvClassRef classes[] = {
      &TzvBaseBlockHeapDescriptor::zvClassInfo, &TzvBaseHeapDescriptor::zvClassInfo,
      &TzvBaseRecordDescriptor::zvClassInfo,    &TzvBaseRecordCompressionDescriptor::zvClassInfo,
      &TzvBaseBlobDescriptor::zvClassInfo,      &TzvBaseAutoIncDescriptor::zvClassInfo,
      &TzvBaseStreamDescriptor::zvClassInfo};
  // Versions 0 and 9 lie below and above the accepted ones, so both ends of the check are tried on
  // every class.
  for (TzvClassRef cls : classes)
    for (int32_t version : {0, 9}) {
      TItemPtr item(dynamic_cast<TzvDictionaryItem*>(cls->CreateInstance(Dict)));
      SCOPED_TRACE(zvStringToUtf8(item->ClassName()) + " version " + std::to_string(version));
      ZV_EXPECT_RAISES(zvTestRead(PartWithVersion(version), [&](TzvReader& r) { item->LoadFromReader(r); }),
                       zvrcIncompatibleStream, u"Incompatible stream");
    }

  // Second-level parts: a valid record / BLOB / auto-increment part, then the bad version.
  struct TCase {
    // Make builds the descriptor under test, and Base writes the valid part that has to be read
    // before its derived part is reached.
    std::function<TzvDictionaryItem*()> Make;
    std::function<void(TzvWriter&)> Base;
  } derived[] = {
      {[&] { return new TzvHeapRecordDescriptor(Dict); },
       [](TzvWriter& w) {
         zvWriteOldItemPart(w);
         w.WriteInteger(2);
         w.WriteString(u"x");
         w.WriteInteger(0);
       }},
      {[&] { return new TzvHeapBlobDescriptor(Dict); },
       [](TzvWriter& w) {
         zvWriteOldItemPart(w);
         w.WriteInteger(2);
         w.WriteString(u"x");
         w.WriteInteger(0);
       }},
      {[&] { return new TzvAdvAutoIncDescriptor(Dict); },
       [](TzvWriter& w) {
         zvWriteOldItemPart(w);
         // The auto-increment base part is written as version 1, where the record and BLOB parts
         // use 2. The bad version has to be the second one, or the test would only repeat the
         // check above.
         w.WriteInteger(1);
         w.WriteString(u"x");
         w.WriteInteger(0);
       }},
  };
  for (const TCase& c : derived)
    for (int32_t version : {0, 9}) {
      TItemPtr item(c.Make());
      const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) {
        c.Base(w);
        w.WriteInteger(version);
        // Two more integers follow the version, so the stream does not end directly after the
        // value being tested.
        w.WriteInteger(1);
        w.WriteInteger(1);
      });
      ZV_EXPECT_RAISES(zvTestRead(bytes, [&](TzvReader& r) { item->LoadFromReader(r); }), zvrcIncompatibleStream,
                       u"Incompatible stream");
    }

  // Children of an unknown class.
  auto child = [](const char16_t* aClass) {
    return [aClass](TzvWriter& w) {
      w.WriteBoolean(true);
      w.WriteString(aClass);
    };
  };
  {
    TzvBaseHeapDescriptor heap(Dict);
    const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) {
      zvWriteOldItemPart(w);
      w.WriteInteger(2);
      w.WriteString(u"heap");
      child(u"TzvFantasy")(w);
    });
    ZV_EXPECT_RAISES(zvTestRead(bytes, [&](TzvReader& r) { heap.LoadFromReader(r); }),
                     zvrcUnsupportedDictionaryDescriptor, u"BlockHeapDescriptor class is not supported: TzvFantasy");
  }
  {
    TzvHeapRecordDescriptor record(Dict);
    auto recordPart = [](TzvWriter& w) {
      zvWriteOldItemPart(w);
      w.WriteInteger(2);
      w.WriteString(u"x");
      w.WriteInteger(0);
      // The 3 is the version of the heap record's own part. After it come the optional heap and
      // then the optional compression descriptor, each opened by a presence flag.
      w.WriteInteger(3);
    };
    const TzvBytes heapBytes = zvTestWrite([&](TzvWriter& w) {
      recordPart(w);
      // A registered class of another family is no heap either.
      child(u"TzvBaseBlobDescriptor")(w);
    });
    ZV_EXPECT_RAISES(zvTestRead(heapBytes, [&](TzvReader& r) { record.LoadFromReader(r); }),
                     zvrcUnsupportedDictionaryDescriptor,
                     u"HeapDescriptor class is not supported: TzvBaseBlobDescriptor");
    const TzvBytes compressionBytes = zvTestWrite([&](TzvWriter& w) {
      recordPart(w);
      // The false says that there is no heap, which moves the reader on to the compression entry
      // where the unknown class waits.
      w.WriteBoolean(false);
      child(u"TzvFantasy")(w);
    });
    ZV_EXPECT_RAISES(zvTestRead(compressionBytes, [&](TzvReader& r) { record.LoadFromReader(r); }),
                     zvrcUnsupportedDictionaryDescriptor,
                     u"RecordCompressionDescriptor class is not supported: TzvFantasy");
  }
}

// Older parts leave out things that newer descriptors have. These checks show what the loader
// fills in at once, what waits for CheckValid, and how an old auto-increment pair becomes an
// initial value.
TEST_F(StorageEngineDescriptor, OldPartsGetTheirDefaultChildren) {
  // A version-1 heap record part without a heap.
  TzvHeapRecordDescriptor record(Dict);
  zvTestRead(zvTestWrite([](TzvWriter& w) {
               zvWriteOldItemPart(w);
               w.WriteInteger(1);
               w.WriteString(u"rec");
               // This is the version of the derived part. The record part before it is also
               // version 1 and carries no file number, which is why FileNumber is 0 afterwards.
               w.WriteInteger(1);
               w.WriteBoolean(false);
             }),
             [&](TzvReader& r) { record.LoadFromReader(r); });
  // Loading supplies the missing heap with its default engine but leaves that heap without a block
  // heap; CheckValid adds it below. Both stages are checked, as code that runs between them sees
  // the incomplete state.
  ASSERT_NE(record.HeapDescriptor(), nullptr);
  EXPECT_EQ(&record.HeapDescriptor()->ClassType(), &TzvBaseHeapDescriptor::zvClassInfo);
  EXPECT_EQ(record.HeapDescriptor()->HeapEngine(), u"sw5zCbqklxo");
  EXPECT_EQ(record.HeapDescriptor()->BlockHeapDescriptor(), nullptr);
  EXPECT_EQ(record.FileNumber(), 0);
  record.CheckValid(false);
  EXPECT_NE(record.HeapDescriptor()->BlockHeapDescriptor(), nullptr);

  // A heap without block heap written for an old client comes back with the default one; a new part does not.
  TzvBaseHeapDescriptor heap(Dict);
  TItemPtr fromOld(RoundTrip(&heap, 19999));
  EXPECT_NE(static_cast<TzvBaseHeapDescriptor*>(fromOld.get())->BlockHeapDescriptor(), nullptr);
  TItemPtr fromNew(RoundTrip(&heap, zvcZorvaneVersion));
  EXPECT_EQ(static_cast<TzvBaseHeapDescriptor*>(fromNew.get())->BlockHeapDescriptor(), nullptr);

  // An advanced auto-increment of version 1 holds the start value and the step.
  TzvAdvAutoIncDescriptor adv(Dict);
  const auto advPart = [](int64_t aStart, int64_t aStep) {
    return zvTestWrite([&](TzvWriter& w) {
      zvWriteOldItemPart(w);
      w.WriteInteger(1);
      w.WriteString(u"ai");
      w.WriteInteger(0);
      w.WriteInteger(1);
      // The casts keep the low 32 bits, so 0xFFFFFFFF is stored as -1.
      w.WriteInteger(static_cast<int32_t>(aStart));
      w.WriteInteger(static_cast<int32_t>(aStep));
    });
  };
  zvTestRead(advPart(10, 5), [&](TzvReader& r) { adv.LoadFromReader(r); });
  // The old format keeps the value before the first one handed out: 10 + 5 gives an initial value
  // of 15. Taken as unsigned, 4294967295 + 5 is 4294967300 and no longer fits 32 bits, hence the
  // range error. A start and step of 0 are refused as well.
  EXPECT_EQ(adv.InitialValue(), 15u);
  EXPECT_EQ(adv.Step(), 5u);
  EXPECT_THROW(zvTestRead(advPart(0xFFFFFFFF, 5), [&](TzvReader& r) { adv.LoadFromReader(r); }), ERangeError);
  EXPECT_THROW(zvTestRead(advPart(0, 0), [&](TzvReader& r) { adv.LoadFromReader(r); }), ERangeError);
}

// Descriptors refer to table files by position, so inserting or removing a file has to move their
// numbers, and a file still in use must not be removed.
TEST_F(StorageEngineDescriptor, FileNumbersFollowTheTableFiles) {
  TzvFilesDescriptor* files = Dict->AddFiles();
  files->AddFile(u"");
  files->AddFile(u"IDX");
  TzvBaseRecordDescriptor record(Dict);
  TzvHeapBlobDescriptor blob(Dict);
  TzvAdvAutoIncDescriptor autoInc(Dict);
  // Making the descriptors was enough to register them with the file list; no file number has been
  // set yet.
  EXPECT_EQ(files->FileChangeNotifyCount(), 3);

  // Two files allow the numbers 0 and 1, so 2 and -1 are the nearest invalid values on either
  // side.
  ZV_EXPECT_RAISES(record.SetFileNumber(2), zvrcInvalidDescriptorNumber, u"Invalid file number: 2");
  ZV_EXPECT_RAISES(blob.SetFileNumber(-1), zvrcInvalidDescriptorNumber, u"Invalid file number: -1");
  record.SetFileNumber(1);
  blob.SetFileNumber(1);
  autoInc.SetFileNumber(1);

  // The new file takes position 1 and pushes the old one to 2, and the three descriptors follow
  // it. Removing the new file brings them back to 1.
  files->InsertFileAt(1, u"NEW");
  EXPECT_EQ(record.FileNumber(), 2);
  EXPECT_EQ(blob.FileNumber(), 2);
  EXPECT_EQ(autoInc.FileNumber(), 2);
  files->RemoveFile(1);
  EXPECT_EQ(record.FileNumber(), 1);
  EXPECT_EQ(autoInc.FileNumber(), 1);

  // The files notify their engines in address order, not in the order they were made: with all three on the file any
  // of them may refuse first, and each refuses alone.
  ZV_EXPECT_RAISES(files->RemoveFile(1), zvrcObjectInUse, u"Cannot remove file 1 because it is still referenced by a");
  // Moving the others to file 0 leaves one descriptor on file 1 at a time, which makes the refusal
  // message predictable for each engine in turn.
  blob.SetFileNumber(0);
  autoInc.SetFileNumber(0);
  ZV_EXPECT_RAISES(files->RemoveFile(1), zvrcObjectInUse,
                   u"Cannot remove file 1 because it is still referenced by a record engine");
  record.SetFileNumber(0);
  blob.SetFileNumber(1);
  ZV_EXPECT_RAISES(files->RemoveFile(1), zvrcObjectInUse,
                   u"Cannot remove file 1 because it is still referenced by a blob engine");
  blob.SetFileNumber(0);
  autoInc.SetFileNumber(1);
  ZV_EXPECT_RAISES(files->RemoveFile(1), zvrcObjectInUse,
                   u"Cannot remove file 1 because it is still referenced by an autoinc engine");
  // The refused removals must leave the list as it was.
  EXPECT_EQ(files->FileCount(), 2);

  // Numbers read from a stream skip the range check; the check applies it.
  const TzvBytes bytes = zvTestWrite([](TzvWriter& w) {
    zvWriteOldItemPart(w);
    w.WriteInteger(2);
    w.WriteString(u"rec");
    w.WriteInteger(5);
  });
  zvTestRead(bytes, [&](TzvReader& r) { record.LoadFromReader(r); });
  EXPECT_EQ(record.FileNumber(), 5);
  ZV_EXPECT_RAISES(record.CheckValid(false), zvrcInvalidDescriptorNumber, u"Invalid file number: 5");
}

// The compress type has no storage of its own: setting it writes a text entry, and 0 deletes the
// entry instead of storing "0". A missing entry therefore reads as 0.
TEST_F(StorageEngineDescriptor, CompressTypeLivesInTheCustomStrings) {
  TzvBaseRecordCompressionDescriptor compression(Dict);
  EXPECT_EQ(compression.CompressType(), 0);
  compression.SetCompressType(11);
  EXPECT_EQ(compression.CustomStrings().Values(u"CompressType"), u"11");
  compression.SetCompressType(0);
  EXPECT_EQ(compression.CustomStrings().Values(u"CompressType"), u"");
  EXPECT_EQ(compression.CustomStrings().Count(), 0);
  EXPECT_EQ(compression.CompressType(), 0);
  // Writing the text directly bypasses the setter, so the bad value is noticed only when
  // CompressType is read. 256 is one more than a byte can hold.
  compression.CustomStrings().SetValues(u"CompressType", u"256");
  EXPECT_THROW(compression.CompressType(), ERangeError);
}

// Custom descriptors carry a name that is checked on construction, and CreateNamed makes them from
// a class reference.
TEST_F(StorageEngineDescriptor, CustomDescriptorNamesAreIdentifiers) {
  ZV_EXPECT_RAISES(TzvBaseCustomDescriptor(Dict, u"bad name "), zvrcInvalidName, u"Invalid name.");
  // A null class reference selects the base custom descriptor, so a name is enough to create one.
  TItemPtr named(TzvBaseCustomDescriptor::CreateNamed(nullptr, Dict, u"RI"));
  EXPECT_EQ(static_cast<TzvBaseCustomDescriptor*>(named.get())->Name(), u"RI");
  TItemPtr other(TzvBaseCustomDescriptor::CreateNamed(&TzvBaseCustomDescriptor::zvClassInfo, Dict, u"ri"));
  // Both items have the same class, so the difference comes from the names "RI" and "ri": the
  // comparison respects case.
  EXPECT_FALSE(named->IsEqual(other.get()));
  // A registered dictionary class is not enough; it must belong to the custom descriptors, which
  // the stream descriptor does not.
  ZV_EXPECT_RAISES(TzvBaseCustomDescriptor::CreateNamed(&TzvBaseStreamDescriptor::zvClassInfo, Dict, u"X"),
                   zvrcUnsupportedDictionaryDescriptor, u"class is not supported");
}

} // namespace
