/*
 * Builds batch streams byte by byte and checks how a batch stream access walks, rewrites and
 * refuses them. A writer lays down an eight-byte header and the entries, followed by BLOB images
 * or a list of invalid records. Its bytes go into a memory stream, and the fixture's cursor binds
 * an access to that stream. The walk helpers then turn the entries into short strings, so one
 * comparison covers the order, kind and content of a batch. The cursor, its table and the record
 * length are shared within a test, and the fixture keeps the row buffers and accesses until
 * teardown.
 */
#include "zvsdBatchStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllMemoryManager.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"
#include "zvsdTestRoot.h"

namespace {

using O = TzvRecordGetBatchExOption;

// Low byte first, so 0x01020304 is stored as 04 03 02 01. Get32 and Get64 read in the machine's
// own byte order, which means writer and reader agree on little-endian machines.
void Put32(TzvBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(TzvBytes& b, int64_t v) {
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
// Copied with memcpy because numbers in the stream follow data of any length and need not be
// aligned.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int64_t Get64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Writes a batch stream: the header, entries, then anything appended after them.
class TzvBatchWriter {
public:
  // The header is the inner error at offset 0 and the entry count at offset 4. The count starts at
  // zero and is patched by Count as entries are added.
  explicit TzvBatchWriter(uint32_t aInnerError = 0) {
    Put32(bytes, aInnerError);
    Put32(bytes, 0);
  }
  // A full entry; answers the offset of its record.
  size_t Record(const uint8_t* aRecord, uint32_t aLength) {
    Put32(bytes, aLength);
    // Taken after the length word, so the first record of a stream is at 8 + 4 = 12. It is an
    // offset and not a pointer because later appends can move the vector's storage.
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), aRecord, aRecord + aLength);
    Count(1);
    return at;
  }
  void Failed(uint32_t aResult) {
    // The flag in the length word marks an entry that holds a result code in place of a record.
    // The 4 is the size of that code, so the whole entry takes eight bytes.
    Put32(bytes, 4 | zvcBatchResultFlag);
    Put32(bytes, aResult);
    Count(1);
  }
  // An image; answers its offset. With aBlobNr >= 0 the BLOB number follows.
  uint32_t Image(const TzvBytes& aData, int64_t aBlobNr, bool aFlagged = false) {
    // This is the offset of the length word, not of the image data, and it is the value the tests
    // put into a record's BLOB field. Images are not counted as entries, so they have to be
    // written after the last entry.
    const auto at = static_cast<uint32_t>(bytes.size());
    Put32(bytes, static_cast<uint32_t>(aData.size()) | (aFlagged ? zvcBatchResultFlag : 0));
    bytes.insert(bytes.end(), aData.begin(), aData.end());
    if (aBlobNr >= 0) Put64(bytes, aBlobNr);
    return at;
  }
  // Writes a count and then 16 bytes for each info, so two infos take 4 + 32 = 36 bytes. The
  // header's entry count is left alone because the list is not an entry.
  void Invalid(const TzvRecordCacheInfos& aInfos) {
    Put32(bytes, static_cast<uint32_t>(aInfos.size()));
    for (const auto& i : aInfos) {
      Put64(bytes, i.rciRefNr);
      Put64(bytes, i.rciModifyLSN);
    }
  }
  // Changes the count in the header without touching the entries. Tests also call it directly,
  // either after writing an entry by hand or to announce more entries than there are.
  void Count(int32_t aDelta) {
    const uint32_t c = Get32(bytes.data() + 4) + aDelta;
    std::memcpy(bytes.data() + 4, &c, 4);
  }
  // Makes a new stream on each call, so one writer can feed several accesses. The writer keeps no
  // pointer to it; whoever receives the stream has to take care of it.
  TzvMemoryStream* Stream() const {
    auto* s = new TzvMemoryStream();
    s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return s;
  }

  // Public so that tests can cut the stream short or patch offsets into a record already written.
  TzvBytes bytes;
};

// Sets up a fake engine, session, table and cursor for each test and offers helpers to make rows
// and accesses. Rows and accesses are collected in vectors, so a test that stops at a failed
// ASSERT still has them released in TearDown.
class BatchStream : public ::testing::Test {
protected:
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    // The table gets its fields before the cursor is created on it, since the record length read
    // below depends on them.
    zvBuildFakeCursorTable(table);
    cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &table, 0);
    cursor->MakeCacheable();
    length = cursor->RecordLength();
  }
  void TearDown() override {
    // Accesses are bound to the cursor, so they are deleted while the session is still open. The
    // session is closed before the engine it was opened on is freed.
    for (TzvBatchStreamAccess* a : accesses)
      delete a;
    for (PzvRecordBuffer r : records)
      zvFreeMem(r);
    session->Close();
    engine.Free();
  }
  // Fills in the RefNr, the modify LSN and the Id, which repeats the RefNr. The buffer stays owned
  // by the fixture, so a test must not free it.
  PzvRecordBuffer Row(TzvRefNr aRefNr, TzvLSN aModifyLSN) {
    records.push_back(cursor->RecordBufferAlloc());
    PzvRecordBuffer r = records.back();
    Set(r, zvcFakeRefNr, aRefNr);
    Set(r, zvcFakeModifyLSN, aModifyLSN);
    Set(r, zvcFakeId, static_cast<int32_t>(aRefNr));
    return r;
  }
  // Just the address of the value is handed on, so V must have the field's own width. That is why
  // Row casts the Id to 32 bits while the RefNr and LSN go in as they are.
  template <class V> void Set(PzvRecordBuffer aRecord, int32_t aField, V aValue) {
    table.FieldsDescriptor()->SetRecordField(aField, aRecord, &aValue);
  }
  // Creates the access through the cursor, as opposed to constructing it directly. The fixture
  // deletes it, and the returned pointer is valid until TearDown.
  TzvBatchStreamAccess* Access(const TzvBatchWriter& aWriter, TzvRecordGetBatchExOptions aOptions = {}) {
    accesses.push_back(cursor->CreateBatchStreamAccess(aWriter.Stream(), aOptions));
    return accesses.back();
  }
  // The entries' results and the cache infos of the valid ones, as "r" / "2:<ref>:<lsn>:<index>" / "e<code>".
  std::vector<std::string> Walk(TzvBatchStreamAccess* aAccess) {
    std::vector<std::string> out;
    // Starts from the first entry again, so the same access can be walked repeatedly, for example
    // before and after a rewrite.
    aAccess->Reset();
    TzvBatchStreamEntry e;
    while (aAccess->Next(e)) {
      // Result 0 means a full record, whose RefNr is read at the field's offset. A cache-valid
      // entry has 20 bytes of cache info: RefNr at 0, LSN at 8 and the index of the client's info
      // at 16. One without cache info falls through to the "e" form and so fails a comparison
      // visibly.
      if (e.bseResult == 0)
        out.push_back("r" + std::to_string(Get64(e.bseRecord + table.FieldsDescriptor()->FieldDescriptor(zvcFakeRefNr)->Offset())));
      else if (e.bseResult == zvcBatchCacheIsValid && e.bseCacheInfo != nullptr)
        out.push_back("2:" + std::to_string(Get64(e.bseCacheInfo)) + ":" + std::to_string(Get64(e.bseCacheInfo + 8)) +
                      ":" + std::to_string(Get32(e.bseCacheInfo + 16)));
      else
        out.push_back("e" + std::to_string(e.bseResult));
    }
    return out;
  }
  std::vector<TzvRefNr> InvalidList(TzvBatchStreamAccess* aAccess) {
    // The list lies behind the last entry, so the entries are walked to the end before it is read.
    Walk(aAccess);
    std::vector<TzvRefNr> out;
    if (aAccess->InvalidCount() == nullptr) return out;
    const uint32_t n = Get32(aAccess->InvalidCount());
    // Items are a fixed size apart and begin with the RefNr; the LSN behind it is not returned.
    for (uint32_t i = 0; i < n; ++i)
      out.push_back(Get64(aAccess->InvalidInfos() + i * zvcRecordCacheInfoSize));
    return out;
  }

  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  TzvDataDictionary table;
  TzvFakeCursor* cursor = nullptr;
  uint32_t length = 0;
  std::vector<PzvRecordBuffer> records;
  std::vector<TzvBatchStreamAccess*> accesses;
};

TEST_F(BatchStream, AStreamShorterThanItsHeaderIsEmpty) {
  // All three sizes are below the eight header bytes. With 4 and 7 the inner error of 5 is there
  // in full, yet it must read as 0 because the header counts as a whole or not at all.
  for (size_t size : {0, 4, 7}) {
    TzvBatchWriter w(5);
    w.bytes.resize(size);
    TzvBatchStreamAccess* a = Access(w);
    EXPECT_EQ(a->Count(), 0);
    EXPECT_EQ(a->InnerError(), 0u);
    EXPECT_FALSE(a->Reset());
    TzvBatchStreamEntry e;
    EXPECT_FALSE(a->Next(e));
    // Setting an error must not create or complete a header, so the size stays as it was.
    a->SetInnerError(9);
    EXPECT_EQ(a->Size(), static_cast<int64_t>(size));
  }
}

TEST_F(BatchStream, OptionsAreNormalised) {
  cursor->BookmarkSize = 24;
  TzvBatchWriter w;
  // BLOB numbers go with embedded BLOBs, so gboBlobNrs on its own is dropped, while the pair on
  // the next line is kept.
  EXPECT_EQ(Access(w, {O::gboBlobNrs})->Options(), TzvRecordGetBatchExOptions{});
  EXPECT_EQ(Access(w, {O::gboBlobs, O::gboBlobNrs})->Options(), (TzvRecordGetBatchExOptions{O::gboBlobs, O::gboBlobNrs}));
  EXPECT_EQ(Access(w, {O::gboBookmarks})->BookmarkSize(), 24u);
  // The cursor still has a bookmark size of 24, but without gboBookmarks the access reports 0.
  EXPECT_EQ(Access(w)->BookmarkSize(), 0u);

  // Without BLOB fields the batch carries neither images nor BLOB numbers.
  TzvDataDictionary plain;
  plain.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
  auto* other = zvCreateServerObject<TzvFakeCursor>(cursor->Database(), &plain, 0);
  // A null stream is accepted here and gives an access of size 0. Of the three options just
  // gboBookmarks remains, as this table has no BLOB field.
  accesses.push_back(other->CreateBatchStreamAccess(nullptr, {O::gboBlobs, O::gboBlobNrs, O::gboBookmarks}));
  EXPECT_EQ(accesses.back()->Options(), TzvRecordGetBatchExOptions{O::gboBookmarks});
  EXPECT_EQ(accesses.back()->Size(), 0);
}

// One access kept for batch after batch answers every cursor and option set exactly as a fresh access would,
// whatever it was bound to and whatever its stream held before: options normalised by the new cursor's BLOB fields,
// its bookmark size and record length, and an empty stream with no entries and no invalid list of the batch before.
TEST_F(BatchStream, AnAccessBoundAgainAnswersAsAFreshOne) {
  cursor->BookmarkSize = 24;
  TzvDataDictionary plain;
  plain.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
  auto* other = zvCreateServerObject<TzvFakeCursor>(cursor->Database(), &plain, 0);
  // Differs from the 24 of the first cursor, so a bookmark size left over from an earlier binding
  // shows up in the comparison.
  other->BookmarkSize = 8;
  struct TCase {
    TzvAbstractCursor* Cursor;
    TzvRecordGetBatchExOptions Options;
  };
  // Neighbouring cases switch the cursor, and the option sets vary in BLOBs and bookmarks. The two
  // loops below run each case after each other one and after itself, which makes 36 rebindings.
  const std::vector<TCase> cases = {
      {cursor, {O::gboBlobs, O::gboBlobNrs, O::gboBookmarks}},
      {other, {O::gboBlobs, O::gboBlobNrs, O::gboBookmarks}},
      {cursor, {}},
      {other, {O::gboBlobs}},
      {cursor, {O::gboBlobs, O::gboBlobsOnlyMarked}},
      {other, {}},
  };
  // What an access answers before anything is written into its stream.
  const auto view = [](TzvBatchStreamAccess& a) {
    // Reset runs before the other values are read, so they show the state after a rewind. Its
    // answer goes into the vector too, as 0 or 1.
    const bool entries = a.Reset();
    return std::vector<int64_t>{a.Options().GetBits(),
                                a.BookmarkSize(),
                                a.RecordLength(),
                                a.Size(),
                                a.Count(),
                                a.InnerError(),
                                entries,
                                a.InvalidCount() != nullptr};
  };
  // The batch the kept access held before each binding: two entries and an invalid list.
  TzvBatchWriter before(3);
  // The record has the length of the first cursor's table even when the access is bound to the
  // other one. That does no harm, as these entries are not walked before the next binding.
  before.Record(Row(1, 10), length);
  before.Failed(zvrcRecordNotFound);
  before.Invalid({{7, 70}});
  std::unique_ptr<TzvBatchStreamAccess> kept(cursor->CreateBatchStreamAccess(nullptr, {}));
  for (size_t from = 0; from < cases.size(); ++from)
    for (size_t to = 0; to < cases.size(); ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      // Here the access is still bound from its creation or from the previous round, while the
      // second Rebind below follows an Unbind. Both ways of changing the binding are therefore
      // exercised.
      kept->Rebind(cases[from].Cursor, cases[from].Options);
      kept->Stream()->WriteBuffer(before.bytes.data(), static_cast<int32_t>(before.bytes.size()));
      ASSERT_EQ(kept->Count(), 2);
      ASSERT_TRUE(kept->Reset());
      kept->Unbind();
      kept->Rebind(cases[to].Cursor, cases[to].Options);
      const std::unique_ptr<TzvBatchStreamAccess> fresh(
          cases[to].Cursor->CreateBatchStreamAccess(nullptr, cases[to].Options));
      EXPECT_EQ(view(*kept), view(*fresh));
      TzvBatchStreamEntry e;
      // The batch before had two entries, so a count or read position kept from it would let Next
      // succeed here.
      EXPECT_FALSE(kept->Next(e));
      // A batch written into it afterwards walks as in the fresh one.
      TzvBatchWriter after;
      after.Record(Row(2, 20), length);
      for (TzvBatchStreamAccess* a : {kept.get(), fresh.get()}) {
        // Nothing moves the stream position first, so the bytes land at the start only if
        // rebinding left an empty stream positioned there.
        a->Stream()->WriteBuffer(after.bytes.data(), static_cast<int32_t>(after.bytes.size()));
        a->Reset();
      }
      EXPECT_EQ(view(*kept), view(*fresh));
      EXPECT_EQ(kept->Stream()->Position(), fresh->Stream()->Position());
    }
}

TEST_F(BatchStream, WalkingEntriesAndTheInvalidList) {
  TzvBatchWriter w(3);
  w.Record(Row(1, 10), length);
  w.Failed(zvrcRecordNotFound);
  w.Invalid({{7, 70}, {8, 80}});
  TzvBatchStreamAccess* a = Access(w);
  EXPECT_EQ(a->Count(), 2);
  EXPECT_EQ(a->InnerError(), 3u);
  // 8710 is the numeric value of zvrcRecordNotFound, read back from the failed entry.
  EXPECT_EQ(Walk(a), (std::vector<std::string>{"r1", "e8710"}));
  EXPECT_EQ(InvalidList(a), (std::vector<TzvRefNr>{7, 8}));

  // With no entries the list sits right after the header.
  TzvBatchWriter empty;
  empty.Invalid({{9, 90}});
  EXPECT_EQ(InvalidList(Access(empty)), (std::vector<TzvRefNr>{9}));
  // A list whose items do not fit is not there.
  TzvBatchWriter cut;
  cut.Invalid({{9, 90}});
  // The list takes 4 + 16 = 20 bytes. With the last one gone its count still says one item, but
  // the item is incomplete and the list counts as absent, without an error.
  cut.bytes.resize(cut.bytes.size() - 1);
  EXPECT_TRUE(InvalidList(Access(cut)).empty());

  // Clear keeps the header of a failed batch, else empties the stream.
  a->Clear(true);
  EXPECT_EQ(a->Size(), 8);
  EXPECT_EQ(a->InnerError(), 3u);
  EXPECT_EQ(a->Count(), 0);
  // With no inner error left there is nothing to keep, so the same call now removes the header as
  // well.
  a->SetInnerError(0);
  a->Clear(true);
  EXPECT_EQ(a->Size(), 0);
}

TEST_F(BatchStream, MalformedStreamsAreRefused) {
  const PzvRecordBuffer r = Row(1, 10);
  struct Case {
    const char* name;
    TzvBatchWriter writer;
  };
  std::vector<Case> cases;
  {
    TzvBatchWriter w;
    w.Record(r, length);
    // The length word still promises the full record, but one byte of it is missing.
    w.bytes.resize(w.bytes.size() - 1);
    cases.push_back({"entry past the end", w});
  }
  {
    TzvBatchWriter w;
    // This entry is complete in itself; it is refused because the cursor's records are one byte
    // longer.
    w.Record(r, length - 1);
    cases.push_back({"record shorter than the record length", w});
  }
  {
    TzvBatchWriter w;
    // Announces two bytes where a result code needs four, and no data follows. It is written
    // without the writer's methods, so the count has to be raised by hand.
    Put32(w.bytes, 2 | zvcBatchResultFlag);
    w.Count(1);
    cases.push_back({"result code cut short", w});
  }
  for (Case& c : cases) {
    TzvBatchStreamAccess* a = Access(c.writer);
    // The access is created outside the checked call, so the error has to come from walking the
    // entries and not from binding the stream.
    EXPECT_EQ(zvRaisedBy([&] { Walk(a); }).Code, zvrcInvalidParameter) << c.name;
  }
  // A count beyond the entries ends the walk at the end of the stream.
  TzvBatchWriter w;
  w.Record(r, length);
  // The header now says two entries while one is present. Unlike the cases above, this ends the
  // walk quietly after the first.
  w.Count(1);
  EXPECT_EQ(Walk(Access(w)), (std::vector<std::string>{"r1"}));
}

TEST_F(BatchStream, EmbeddedBlobImages) {
  TzvBatchWriter w;
  const size_t record = w.Record(Row(1, 10), length);
  // The images follow the record, so the first is at 12 + length. It takes 4 + 3 + 8 = 15 bytes
  // with its length word and BLOB number, which puts the second at 27 + length.
  const uint32_t memo = w.Image({'a', 'b', 'c'}, 501);
  // A flagged image has a result code where its data would be, here 2 in the first four bytes. It
  // still has the full length of five, which leaves room for the cached data to be filled in
  // later.
  const uint32_t pic = w.Image({2, 0, 0, 0, 0}, 502, true);
  const int32_t memoAt = table.FieldsDescriptor()->FieldDescriptor(zvcFakeMemo)->Offset();
  const int32_t picAt = table.FieldsDescriptor()->FieldDescriptor(zvcFakePic)->Offset();
  table.FieldsDescriptor()->SetRecordFieldNull(zvcFakeMemo, w.bytes.data() + record, false);
  table.FieldsDescriptor()->SetRecordFieldNull(zvcFakePic, w.bytes.data() + record, false);
  // With embedded BLOBs the field holds the four-byte offset of its image in place of a BLOB
  // number. The fields are marked as not null above so that they count as having a BLOB.
  std::memcpy(w.bytes.data() + record + memoAt, &memo, 4);
  std::memcpy(w.bytes.data() + record + picAt, &pic, 4);
  TzvBatchStreamAccess* a = Access(w, {O::gboBlobs, O::gboBlobNrs});
  ASSERT_TRUE(a->Reset());
  TzvBatchStreamEntry e;
  ASSERT_TRUE(a->Next(e));
  TzvBatchBlobAccess blob;
  ASSERT_TRUE(a->GetBlobAccess(e, zvcFakeMemo, blob));
  EXPECT_EQ(blob.bbaSize, 3u);
  EXPECT_EQ(blob.bbaBlobNr, 501);
  EXPECT_EQ(std::string(blob.bbaBlobData, blob.bbaBlobData + 3), "abc");
  // Asking for a field that is not a BLOB returns false and puts the reason into the result; it
  // does not raise.
  EXPECT_FALSE(a->GetBlobAccess(e, zvcFakeId, blob));
  EXPECT_EQ(blob.bbaResult, zvrcNotBlobField);
  TzvBatchBlobAccesses all;
  EXPECT_TRUE(a->GetBlobAccesses(e, all, false));
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(a->GetBlobAccesses(e, all, true));
  EXPECT_EQ(all.size(), 1u) << "the flagged image has no bytes";

  // The flagged image is filled from the client's cache where the lengths agree.
  cursor->Blobs[502] = {9, 8, 7, 6, 5};
  a->CheckEntryForCachedBlobs(e, cursor, all);
  ASSERT_TRUE(a->GetBlobAccess(e, zvcFakePic, blob));
  EXPECT_EQ(blob.bbaResult, 0u);
  EXPECT_EQ(TzvBytes(blob.bbaBlobData, blob.bbaBlobData + 5), (TzvBytes{9, 8, 7, 6, 5}));

  // Given back as BLOB numbers when the caller did not ask for embedded BLOBs.
  a->FixupBlobs({});
  EXPECT_FALSE(a->Options().Contains(O::gboBlobs));
  EXPECT_EQ(Get64(e.bseRecord + memoAt), 501);
  EXPECT_EQ(Get64(e.bseRecord + picAt), 502);

  // An image offset outside the stream is refused.
  std::memcpy(w.bytes.data() + record + memoAt, &record, 4);
  // Starts two bytes before the end, so even the image's four-byte length word would run past the
  // stream.
  const uint32_t far = static_cast<uint32_t>(w.bytes.size()) - 2;
  std::memcpy(w.bytes.data() + record + memoAt, &far, 4);
  TzvBatchStreamAccess* bad = Access(w, {O::gboBlobs, O::gboBlobNrs});
  bad->Reset();
  ASSERT_TRUE(bad->Next(e));
  // Next accepted the entry above; the offset is checked when the BLOB is asked for.
  EXPECT_EQ(zvRaisedBy([&] { bad->GetBlobAccess(e, zvcFakeMemo, blob); }).Code, zvrcInvalidParameter);
}

TEST_F(BatchStream, OverwritingACacheValidEntryWithTheCachedRecord) {
  const int32_t picAt = table.FieldsDescriptor()->FieldDescriptor(zvcFakePic)->Offset();
  // The client's cache: the full record with its picture image.
  TzvBatchWriter cached;
  const size_t cachedRecord = cached.Record(Row(1, 10), length);
  const uint32_t cachedImage = cached.Image({7, 8, 9}, 555);
  table.FieldsDescriptor()->SetRecordFieldNull(zvcFakePic, cached.bytes.data() + cachedRecord, false);
  std::memcpy(cached.bytes.data() + cachedRecord + picAt, &cachedImage, 4);
  // The reply: a cache-valid entry of the record's length listing an image that carries result 2.
  TzvBatchWriter reply;
  // Same length as a full record, which lets the cached record be copied over the entry without
  // moving what follows it.
  Put32(reply.bytes, length | zvcBatchResultFlag);
  const size_t entryData = reply.bytes.size();
  reply.bytes.resize(entryData + length, 0);
  reply.Count(1);
  // Three bytes long like the cached image, so the data fits. It is appended before d is taken,
  // because growing the vector can move its storage.
  const uint32_t replyImage = reply.Image({2, 0, 0}, 555, true);
  // Result 2, the cache info, then the image list (offset, field number).
  uint8_t* d = reply.bytes.data() + entryData;
  d[0] = 2;
  // The result takes 4 bytes and the cache info 8 + 8 + 4 = 20, so the image list starts at 24.
  // The offset fills bytes 24 to 27 and the field number goes to 28.
  std::memcpy(d + 4 + 20, &replyImage, 4);
  d[4 + 20 + 4] = static_cast<uint8_t>(zvcFakePic);

  TzvBatchStreamAccess* source = Access(cached, {O::gboBlobs, O::gboBlobNrs});
  TzvBatchStreamAccess* target = Access(reply, {O::gboBlobs, O::gboBlobNrs});
  // The entry "from" points into the source's stream and is used for all three overwrites below,
  // so the source must stay as it is until the end of the test.
  TzvBatchStreamEntry from, to;
  source->Reset();
  ASSERT_TRUE(source->Next(from));
  target->Reset();
  ASSERT_TRUE(target->Next(to));
  ASSERT_NE(to.bseBlobOffsets, nullptr);
  TzvBatchBlobAccesses blobs;
  EXPECT_FALSE(target->OverwriteEntry(to, from, blobs, false));
  EXPECT_EQ(to.bseResult, 0u);
  ASSERT_NE(to.bseRecord, nullptr);
  // Walking again reads the entry from the stream, which shows that the stream itself was
  // rewritten and not just the entry structure.
  EXPECT_EQ(Walk(target), (std::vector<std::string>{"r1"}));
  TzvBatchBlobAccess pic;
  target->Reset();
  ASSERT_TRUE(target->Next(to));
  ASSERT_TRUE(target->GetBlobAccess(to, zvcFakePic, pic));
  // The record must name the image in the target's stream, since the source's offsets mean nothing
  // there.
  EXPECT_EQ(pic.bbaOffset, replyImage);
  EXPECT_EQ(pic.bbaResult, 0u);
  EXPECT_EQ(TzvBytes(pic.bbaBlobData, pic.bbaBlobData + 3), (TzvBytes{7, 8, 9}));

  // With the BLOB data removed the record carries the BLOB numbers.
  TzvBatchStreamAccess* plain = Access(reply, {O::gboBlobs, O::gboBlobNrs});
  plain->Reset();
  ASSERT_TRUE(plain->Next(to));
  plain->OverwriteEntry(to, from, blobs, true);
  EXPECT_EQ(Get64(to.bseRecord + picAt), 555);

  // A target too small for the copy is refused.
  TzvBatchWriter small;
  // A failed entry has four bytes of data, too few to take a whole record.
  small.Failed(zvrcRecordNotFound);
  TzvBatchStreamAccess* tooSmall = Access(small);
  tooSmall->Reset();
  ASSERT_TRUE(tooSmall->Next(to));
  EXPECT_EQ(zvRaisedBy([&] { tooSmall->OverwriteEntry(to, from, blobs, false); }).Code, zvrcInvalidParameter);
}

// ---- client caches -------------------------------------------------------------------------------------------------

TEST_F(BatchStream, EveryEntryValidInTheClientsCache) {
  TzvBatchWriter w(4);
  w.Record(Row(1, 10), length);
  w.Record(Row(2, 20), length);
  TzvBatchStreamAccess* a = Access(w);
  // Both infos match their entry in RefNr and LSN. The last number in the expected strings is the
  // position in this array.
  const TzvRecordCacheInfo infos[] = {{1, 10}, {2, 20}};
  EXPECT_TRUE(a->CheckCacheValid(2, infos, nullptr, 0));
  EXPECT_EQ(Walk(a), (std::vector<std::string>{"2:1:10:0", "2:2:20:1"}));
  // The caller answers "cache is valid" with the header only.
  a->Clear(true);
  EXPECT_EQ(a->Size(), 8);
  EXPECT_EQ(a->InnerError(), 4u);
}

TEST_F(BatchStream, ChangedAndDeletedRecords) {
  TzvBatchWriter w;
  w.Record(Row(1, 10), length);
  w.Record(Row(2, 21), length); // changed since the client cached it
  const int64_t before = static_cast<int64_t>(w.bytes.size());
  TzvBatchStreamAccess* a = Access(w);
  // Contains sets the result the cursor gives for a RefNr that the batch does not hold. A deleted
  // record goes to the invalid list, while a cursor that cannot tell leaves record 4 out of it.
  cursor->Contains[3] = zvrcRecordDeleted;
  cursor->Contains[4] = zvrcCapabilityNotSupported;
  const TzvRecordCacheInfo infos[] = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
  EXPECT_FALSE(a->CheckCacheValid(4, infos, nullptr, 0));
  EXPECT_EQ(Walk(a), (std::vector<std::string>{"2:1:10:0", "r2"}));
  EXPECT_EQ(InvalidList(a), (std::vector<TzvRefNr>{3}));
  // One deleted record adds the list's count of 4 bytes and a single info of 16. Rewriting entry 1
  // does not change the size.
  EXPECT_EQ(a->Size(), before + 4 + 16);

  // Nothing deleted: the stream keeps its size.
  TzvBatchStreamAccess* b = Access(w);
  // Record 2 has LSN 21 in the batch, so it stays a full record, and record 1 stays full because
  // the client did not list it.
  const TzvRecordCacheInfo changed[] = {{2, 20}};
  EXPECT_FALSE(b->CheckCacheValid(1, changed, nullptr, 0));
  EXPECT_EQ(b->Size(), before);
  EXPECT_EQ(Walk(b), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(BatchStream, ShuffledClientInfosGiveTheSameRewrites) {
  TzvBatchWriter w;
  for (TzvRefNr r : {1, 2, 3, 4})
    w.Record(Row(r, r * 10), length);
  const TzvRecordCacheInfo ordered[] = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
  // RefNr 1 is at position 1 here, 2 at position 3, 3 at position 0 and 4 at position 2. These are
  // the indexes expected from the second walk.
  const TzvRecordCacheInfo shuffled[] = {{3, 30}, {1, 10}, {4, 40}, {2, 20}};
  TzvBatchStreamAccess* a = Access(w);
  TzvBatchStreamAccess* b = Access(w);
  EXPECT_TRUE(a->CheckCacheValid(4, ordered, nullptr, 0));
  EXPECT_FALSE(b->CheckCacheValid(4, shuffled, nullptr, 0)) << "the slow path never answers all valid";
  EXPECT_EQ(Walk(a), (std::vector<std::string>{"2:1:10:0", "2:2:20:1", "2:3:30:2", "2:4:40:3"}));
  // The same entries, each naming the position of its info among the client's.
  EXPECT_EQ(Walk(b), (std::vector<std::string>{"2:1:10:1", "2:2:20:3", "2:3:30:0", "2:4:40:2"}));
}

TEST_F(BatchStream, SequentialCheck) {
  TzvBatchWriter w;
  w.Record(Row(1, 10), length);
  w.Record(Row(2, 21), length);
  w.Record(Row(5, 50), length);
  TzvBatchStreamAccess* a = Access(w);
  // For records missing from the batch, "not found" and "deleted" both lead to the invalid list.
  // Record 5 is the opposite case: it is in the batch but not among the infos, and stays a full
  // record.
  cursor->Contains[3] = zvrcRecordNotFound;
  cursor->Contains[9] = zvrcRecordDeleted;
  const TzvRecordCacheInfos infos = {{1, 10}, {2, 20}, {3, 30}, {9, 90}};
  EXPECT_FALSE(a->CheckCacheValidSeq(infos, nullptr, 0));
  EXPECT_EQ(Walk(a), (std::vector<std::string>{"2:1:10:0", "r2", "r5"}));
  EXPECT_EQ(InvalidList(a), (std::vector<TzvRefNr>{3, 9}));

  TzvBatchStreamAccess* b = Access(w);
  // One matching info is enough for true here, although the batch holds two more records that the
  // client did not list.
  EXPECT_TRUE(b->CheckCacheValidSeq({{1, 10}}, nullptr, 0));
}

TEST_F(BatchStream, ClientBlobInfosAreCheckedAgainstTheirLength) {
  TzvBatchWriter w;
  w.Record(Row(1, 10), length);
  TzvBatchStreamAccess* a = Access(w, {O::gboBlobs});
  const TzvRecordCacheInfo infos[] = {{1, 10}, {2, 20}};
  // Two BLOB parts announced, the second one's numbers missing.
  TzvBytes blobInfos = {0, 0, 2, 0};
  // Each info has a two-byte count followed by that many eight-byte BLOB numbers. The bytes say 0
  // for the first info and 2 for the second, which needs 2 + 2 + 16 = 20 bytes, but with one
  // number there are 12.
  Put64(blobInfos, 5);
  EXPECT_EQ(zvRaisedBy([&] { a->CheckCacheValid(2, infos, blobInfos.data(), blobInfos.size()); }).Code,
            zvrcInvalidParameter);
  EXPECT_EQ(zvRaisedBy([&] { a->CheckCacheValidSeq({{1, 10}, {2, 20}}, blobInfos.data(), blobInfos.size()); }).Code,
            zvrcInvalidParameter);
  // With the bytes complete, the record without BLOBs matches an empty BLOB part.
  Put64(blobInfos, 6);
  const TzvRecordCacheInfo one[] = {{1, 10}};
  // The length of 2 covers just the zero count of the first info; the rest of the buffer is not
  // part of this call.
  EXPECT_TRUE(Access(w, {O::gboBlobs})->CheckCacheValid(1, one, blobInfos.data(), 2));
}

} // namespace
