// The checks that guard the writing workers against malformed client data: the batch insert stream and the
// difference image of a modify.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsrServerTableCursorWrite.h"

namespace {

// Builds batch insert streams for a table of Id Int32, B1 Blob, X Int32, B2 Blob.
class BatchInsertStream : public ::testing::Test {
protected:
  // The layout is taken after the last AddField so that it covers all four fields. The stream then
  // begins as a header of two 32-bit words: the record count stands at byte 4 and is raised by
  // Record, and the 77 in the first word is a value the check does not refuse.
  void SetUp() override {
    TzvFieldsDescriptor* f = table.FieldsDescriptor();
    f->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"B1", u"", TzvFieldType::zvtBlob, 0, 0, false);
    f->AddField(u"X", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"B2", u"", TzvFieldType::zvtBlob, 0, 0, false);
    layout = TzvBatchRecordLayout::Of(*f);
    Put32(0, 77);
    Put32(4, 0);
  }

public:
  // Grows the stream when the four bytes do not fit, so it appends as well as overwrites. These
  // helpers are public because the Spoil functions below reach them through a BatchInsertStream
  // reference, which protected access would not allow from a derived test class.
  void Put32(size_t aAt, uint32_t aValue) {
    if (bytes.size() < aAt + 4) bytes.resize(aAt + 4);
    std::memcpy(bytes.data() + aAt, &aValue, 4);
  }
  // Unlike Put32 it does not grow the stream: aAt + 8 must lie within it.
  void Put64(size_t aAt, int64_t aValue) { std::memcpy(bytes.data() + aAt, &aValue, 8); }

  // Appends a record with Id aId; each of the two BLOB fields is NULL when its data is nil, else its block follows
  // the record inside the entry, as clients write it. Answers the record's offset.
  size_t Record(int32_t aId, const std::vector<uint8_t>* aB1, const std::vector<uint8_t>* aB2) {
    TzvFieldsDescriptor* f = table.FieldsDescriptor();
    // The record is built in a buffer of its own, since appending a BLOB block can move the
    // storage of bytes.
    std::vector<uint8_t> record(static_cast<size_t>(layout.RecordLength));
    f->InitRecord(record.data());
    f->SetRecordField(0, record.data(), &aId);
    const size_t sizeAt = bytes.size();
    // The entry's size word comes first: in a fresh stream it stands at 8, right after the header,
    // and the record at 12.
    const size_t recordAt = sizeAt + 4;
    // The record's place is taken now so that the blocks land behind it. Its bytes and the size
    // word are filled in last, once the block offsets and lengths are known.
    bytes.resize(recordAt + record.size());
    uint32_t entry = static_cast<uint32_t>(record.size());
    int i = 0;
    for (const std::vector<uint8_t>* blob : {aB1, aB2}) {
      // The counter moves before the nil test, so that a nil B1 still leaves B2 on field 3.
      const int32_t field = i++ == 0 ? 1 : 3;
      if (blob == nullptr) continue;
      // The field holds the block's offset from the start of the stream, not from the record. A
      // first record with three bytes in B1 has its block at 12 + RecordLength, and its entry size
      // is RecordLength + 4 + 3.
      const int64_t block = static_cast<int64_t>(bytes.size());
      f->SetRecordField(field, record.data(), &block);
      Put32(bytes.size(), static_cast<uint32_t>(blob->size()));
      bytes.insert(bytes.end(), blob->begin(), blob->end());
      entry += 4 + static_cast<uint32_t>(blob->size());
    }
    std::memcpy(bytes.data() + recordAt, record.data(), record.size());
    Put32(sizeAt, entry);
    uint32_t count;
    std::memcpy(&count, bytes.data() + 4, 4);
    Put32(4, count + 1);
    return recordAt;
  }

  TzvResult Check(std::vector<TzvBatchInsertEntry>* aEntries = nullptr) {
    return zvCheckBatchInsertStream(bytes.data(), static_cast<int64_t>(bytes.size()), layout, aEntries);
  }

  TzvDataDictionary table;
  TzvBatchRecordLayout layout;
  std::vector<uint8_t> bytes;
};

TEST_F(BatchInsertStream, LayoutNamesTheBlobFieldsAndTheNullBitmap) {
  TzvFieldsDescriptor* f = table.FieldsDescriptor();
  EXPECT_EQ(layout.RecordLength, f->RecordLength());
  EXPECT_EQ(layout.NullBitmapOffset, f->LogRecLenAlign());
  ASSERT_EQ(layout.Blobs.size(), 2u);
  EXPECT_EQ(layout.Blobs[0].Field, 1);
  // Id takes bytes 0 to 3 and a BLOB field takes 8, so B1 spans 4 to 11, X 12 to 15, and B2 begins
  // at 16.
  EXPECT_EQ(layout.Blobs[0].Offset, 4);
  EXPECT_EQ(layout.Blobs[1].Field, 3);
  EXPECT_EQ(layout.Blobs[1].Offset, 16);
}

TEST_F(BatchInsertStream, WellFormedStreamsGiveEveryRecordInOrder) {
  // A leftover entry goes in, so that the empty list afterwards shows that the check clears what
  // the caller passed.
  std::vector<TzvBatchInsertEntry> entries{{1, 1}};
  EXPECT_EQ(Check(&entries), 0) << "a count of 0 is an empty batch";
  EXPECT_TRUE(entries.empty());

  // An empty vector is not nil: its field points to a block of length 0, while nil writes no
  // block.
  const std::vector<uint8_t> data{1, 2, 3}, empty;
  const size_t r1 = Record(1, &data, &empty);
  const size_t r2 = Record(2, nullptr, nullptr);
  const size_t r3 = Record(3, nullptr, &data);
  ASSERT_EQ(Check(&entries), 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].RecordOffset, static_cast<int64_t>(r1));
  // NextOffset is where the next entry's size word stands, four bytes before its record; for the
  // last entry it is the end of the stream.
  EXPECT_EQ(entries[0].NextOffset, static_cast<int64_t>(r2 - 4));
  EXPECT_EQ(entries[1].RecordOffset, static_cast<int64_t>(r2));
  EXPECT_EQ(entries[1].NextOffset, static_cast<int64_t>(r3 - 4));
  EXPECT_EQ(entries[2].NextOffset, static_cast<int64_t>(bytes.size()));

  // The block a BLOB field points to, and a re-used stream whose old bytes trail the records.
  const TzvBatchInsertBlob b = zvBatchInsertBlob(bytes.data(), entries[0].RecordOffset + layout.Blobs[0].Offset);
  ASSERT_EQ(b.Length, 3u);
  EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + 3), data);
  EXPECT_EQ(zvBatchInsertBlob(bytes.data(), entries[0].RecordOffset + layout.Blobs[1].Offset).Length, 0u);
  // The count ends the walk, not the stream's size, so the 100 bytes behind the third entry are
  // neither taken as an entry nor refused.
  bytes.resize(bytes.size() + 100, 0xEE);
  EXPECT_EQ(Check(&entries), 0);
  EXPECT_EQ(entries.size(), 3u);
}

// A BLOB field's offset is its first four bytes, unsigned: what the client left in the field's other bytes is no
// part of it, and an offset past 2 GB is an offset like any other (past the end of this stream).
TEST_F(BatchInsertStream, TheBlobOffsetIsThirtyTwoBits) {
  const std::vector<uint8_t> data{4, 5, 6, 7};
  const size_t at = Record(1, &data, nullptr);
  Put32(at + 4 + 4, 0xDEADBEEFu); // the field's upper half
  std::vector<TzvBatchInsertEntry> entries;
  ASSERT_EQ(Check(&entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  const TzvBatchInsertBlob b = zvBatchInsertBlob(bytes.data(), entries[0].RecordOffset + layout.Blobs[0].Offset);
  ASSERT_EQ(b.Length, 4u);
  EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + 4), data);
  Put32(at + 4, 0x80000010u);
  EXPECT_EQ(Check(&entries), zvrcInvalidParameter);
}

TEST_F(BatchInsertStream, MalformedStreamsAreRefusedWhole) {
  const std::vector<uint8_t> data{1, 2, 3};
  struct TCase {
    const char* Name;
    // Gets the record offsets of both entries: 4 less is the entry's size word, 4 more is its B1
    // field.
    void (*Spoil)(BatchInsertStream& t, size_t aFirst, size_t aSecond);
  };
  // The first entry has a three-byte B1, the second is plain. A BLOB offset of the stream's size
  // less 3 leaves three bytes for a four-byte length; -1 has 0xFFFFFFFF in its low half, which
  // read unsigned lies far past the end.
  const TCase cases[] = {
      {"no header", [](BatchInsertStream& t, size_t, size_t) { t.bytes.resize(7); }},
      {"negative count", [](BatchInsertStream& t, size_t, size_t) { t.Put32(4, 0x80000000u); }},
      {"count beyond the stream", [](BatchInsertStream& t, size_t, size_t) { t.Put32(4, 3); }},
      {"huge count", [](BatchInsertStream& t, size_t, size_t) { t.Put32(4, 0x7FFFFFFFu); }},
      {"last record cut short", [](BatchInsertStream& t, size_t, size_t b) { t.bytes.resize(b + 10); }},
      {"entry size of a plain record too large",
       [](BatchInsertStream& t, size_t, size_t b) { t.Put32(b - 4, static_cast<uint32_t>(t.layout.RecordLength) + 4); }},
      {"entry size of a plain record too small",
       [](BatchInsertStream& t, size_t, size_t b) { t.Put32(b - 4, static_cast<uint32_t>(t.layout.RecordLength) - 4); }},
      {"entry size not counting the BLOB block",
       [](BatchInsertStream& t, size_t a, size_t) { t.Put32(a - 4, static_cast<uint32_t>(t.layout.RecordLength)); }},
      {"BLOB offset negative", [](BatchInsertStream& t, size_t a, size_t) { t.Put64(a + 4, -1); }},
      {"BLOB offset past the stream",
       [](BatchInsertStream& t, size_t a, size_t) { t.Put64(a + 4, static_cast<int64_t>(t.bytes.size()) - 3); }},
      {"BLOB offset far past the stream", [](BatchInsertStream& t, size_t a, size_t) { t.Put32(a + 4, 0xFFFFFF00u); }},
      {"BLOB length past the stream",
       [](BatchInsertStream& t, size_t a, size_t) {
         int64_t block;
         std::memcpy(&block, t.bytes.data() + a + 4, 8);
         // Added up in 32 bits, block + 4 + 0xFFFFFFF0 would wrap to block - 12 and seem to fit,
         // so this case needs a check that does not overflow.
         t.Put32(static_cast<size_t>(block), 0xFFFFFFF0u);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a bare header. The resize also restores the byte that the "no header"
    // case cut off, and the count must return to 0 because Record adds to what it finds there.
    bytes.resize(8);
    Put32(4, 0);
    const size_t first = Record(1, &data, nullptr);
    const size_t second = Record(2, nullptr, nullptr);
    c.Spoil(*this, first, second);
    std::vector<TzvBatchInsertEntry> entries{{1, 1}};
    EXPECT_EQ(Check(&entries), zvrcInvalidParameter);
    EXPECT_TRUE(entries.empty());
  }
}

TEST_F(BatchInsertStream, TruncatedAndGarbledStreamsNeverReadOutside) {
  const std::vector<uint8_t> data(40, 7);
  Record(1, &data, &data);
  Record(2, nullptr, &data);
  const std::vector<uint8_t> whole = bytes;
  // Every cut: only the whole stream holds both records. Each cut runs on its own exactly sized copy, so that a read
  // past its end is caught by the address sanitizer.
  for (size_t size = 0; size < whole.size(); ++size) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    // The count stays 2 in every cut that keeps the header, and the last B2 block ends with the
    // stream, so even one missing byte must be refused.
    EXPECT_EQ(zvCheckBatchInsertStream(cut.data(), static_cast<int64_t>(size), layout, nullptr), zvrcInvalidParameter)
        << "size " << size;
  }
  // The fixed seed gives the same garbled streams on every run, so a failing round can be
  // repeated.
  std::mt19937 random(4711);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> garbled = whole;
    for (int k = 0; k < 3; ++k) garbled[random() % garbled.size()] = static_cast<uint8_t>(random());
    std::vector<TzvBatchInsertEntry> entries;
    if (zvCheckBatchInsertStream(garbled.data(), static_cast<int64_t>(garbled.size()), layout, &entries) != 0) continue;
    // Whatever passes lies inside the stream, BLOB blocks included.
    for (const TzvBatchInsertEntry& e : entries) {
      EXPECT_LE(e.NextOffset, static_cast<int64_t>(garbled.size()));
      for (const TzvBatchRecordLayout::TBlobField& blob : layout.Blobs) {
        // A NULL field points to no block, so its bytes must not be followed as an offset.
        if (table.FieldsDescriptor()->IsRecordFieldNull(blob.Field, garbled.data() + e.RecordOffset)) continue;
        const TzvBatchInsertBlob b = zvBatchInsertBlob(garbled.data(), e.RecordOffset + blob.Offset);
        EXPECT_LE(b.Data + b.Length, garbled.data() + garbled.size());
      }
    }
  }
}

// Difference images for records of aLength bytes.
struct TDiffInfo {
  // Owns Info until the destructor frees it, also when a failed ASSERT leaves the test early.
  explicit TDiffInfo(int32_t aLength) : Info(dciNew(aLength)) {}
  ~TDiffInfo() { dciFree(Info); }
  PzvDiffCompressorInfo Info;
};

TEST(RecordDiff, ImagesOfTheCompressorPass) {
  // At 4 bytes the first and last byte share one word; 128 bytes are 32 words and fill a bitmap
  // word exactly, while 160 leave part of the second unused.
  for (int32_t length : {4, 20, 128, 160, 1028}) {
    SCOPED_TRACE(length);
    TDiffInfo d(length);
    std::vector<uint8_t> before(static_cast<size_t>(length), 1), after = before;
    after[0] = 9;
    after.back() = 9;
    // Room for the largest image, the bitmap and every word of the record: for 160 bytes 4 * (2 +
    // 40) = 168.
    std::vector<uint8_t> diff(4 * (d.Info->dciBitsLengthWord32s + d.Info->dciSourceWord32Count));
    const int32_t size = dciCompress(d.Info, before.data(), after.data(), diff.data());
    if (size > 0) {
      EXPECT_EQ(zvCheckRecordDiff(d.Info, diff.data(), size), 0);
    }
    EXPECT_EQ(zvCheckRecordDiff(d.Info, nullptr, 0), 0) << "an empty image changes nothing";
  }
}

TEST(RecordDiff, MalformedImagesAreRefused) {
  // 160 bytes: 40 words, a bitmap of two words whose bits 40 .. 63 name no word.
  TDiffInfo d(160);
  ASSERT_EQ(d.Info->dciSourceWord32Count, 40);
  ASSERT_EQ(d.Info->dciBitsLengthWord32s, 2);
  // Builds the two bitmap words followed by aWords data words, so an image is 4 * (2 + aWords)
  // bytes long.
  auto image = [](uint32_t aLow, uint32_t aHigh, size_t aWords) {
    std::vector<uint32_t> v{aLow, aHigh};
    v.resize(2 + aWords, 0xAAAAAAAAu);
    return v;
  };
  struct TCase {
    const char* Name;
    std::vector<uint32_t> Image;
    int64_t Size; // -1: the image's own size
    TzvResult Result;
  };
  // Bit n of the bitmap marks word n, and one data word must follow for each marked bit. 0x80 in
  // the high word is bit 39, the last word; 0x100 is bit 40, the first that names none. 0x7 marks
  // three words where only two follow.
  const TCase cases[] = {
      {"two words changed", image(0x3, 0, 2), -1, 0},
      {"the last word changed", image(0, 0x80, 1), -1, 0},
      {"nothing marked", image(0, 0, 0), -1, 0},
      {"one word missing", image(0x7, 0, 2), -1, zvrcInvalidParameter},
      {"one word too many", image(0x1, 0, 2), -1, zvrcInvalidParameter},
      {"bitmap cut short", image(0, 0, 0), 4, zvrcInvalidParameter},
      {"a bit past the record", image(0, 0x100, 1), -1, zvrcInvalidParameter},
      {"the top bit", image(0, 0x80000000u, 1), -1, zvrcInvalidParameter},
      {"negative size", image(0, 0, 0), -8, zvrcInvalidParameter},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t size = c.Size == -1 ? static_cast<int64_t>(4 * c.Image.size()) : c.Size;
    EXPECT_EQ(zvCheckRecordDiff(d.Info, c.Image.data(), size), c.Result);
  }
  // A nil image passes only with size 0; with a size that would hold the bitmap it is refused.
  EXPECT_EQ(zvCheckRecordDiff(d.Info, nullptr, 8), zvrcInvalidParameter);
}

} // namespace
