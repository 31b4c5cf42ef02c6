// The record compression engines: the Smart stored form byte by byte, round trips of every field type through Smart
// and through the zlib, LZ4 and run-length compressors, and the refusal of damaged stored forms and of records whose
// strings run past their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "zvseTestHelpers.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseRecordCompression.h"
#include "zvseTableFileHarness.h"

namespace {

using CompressionBytes = std::vector<uint8_t>;

class RecordCompressionTest : public ::testing::Test {
protected:
  TzvFieldsDescriptor* Fields() { return fDict.FieldsDescriptor(); }
  void Add(TzvFieldType aType, int32_t aUnits = 0) {
    Fields()->AddField(u"F" + zvIntToDecStr(Fields()->FieldCount()), u"", aType, aUnits, 0, false);
  }
  // The table's compression engine of aName (and aType for "Compressor").
  TzvBaseRecordCompressionEngine* Engine(const TzvString& aName, uint8_t aType = 0) {
    auto* record =
        static_cast<TzvHeapRecordDescriptor*>(fDict.AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
    TzvBaseRecordCompressionDescriptor* d = record->AddRecordCompressionDescriptor();
    d->SetRecordCompressionEngine(aName);
    d->SetCompressType(aType);
    fEngine.reset(TzvBaseRecordCompressionEngine::CreateEngine(d, 47500));
    return fEngine.get();
  }
  CompressionBytes NewRecord() {
    CompressionBytes r(size_t(Fields()->RecordLength()) + 4, 0xEE);
    Fields()->InitRecord(r.data());
    return r;
  }
  uint8_t* Field(CompressionBytes& aRecord, int32_t aField) { return aRecord.data() + Fields()->FieldDescriptor(aField)->Offset(); }
  void SetNotNull(CompressionBytes& aRecord, int32_t aField) { Fields()->SetRecordFieldNull(aField, aRecord.data(), false); }
  CompressionBytes Compress(const CompressionBytes& aRecord) {
    CompressionBytes out(std::max<size_t>(aRecord.size() + 4, 10), 0);
    const uint16_t n = fEngine->CompressRecord(aRecord.data(), out.data());
    out.resize(n);
    return out;
  }
  CompressionBytes Decompress(const CompressionBytes& aStored) {
    CompressionBytes r(size_t(Fields()->RecordLength()) + 4, 0xAB);
    fEngine->DecompressRecord(aStored.data(), static_cast<uint16_t>(aStored.size()), r.data());
    r.resize(size_t(Fields()->RecordLength()));
    return r;
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  std::unique_ptr<TzvBaseRecordCompressionEngine, FreeObject> fEngine;
};

TEST_F(RecordCompressionTest, SmartStoresTheBitmapAndOnlyTheFieldsThatAreNotNull) {
  for (int i = 0; i < 8; ++i)
    Add(TzvFieldType::zvtInt32);
  Engine(u"Smart");
  // Eight NULL fields: the one bitmap byte alone.
  EXPECT_EQ(Compress(NewRecord()), CompressionBytes({0xFF}));
  Add(TzvFieldType::zvtInt32);
  Engine(u"Smart");
  // Bitmap bits beyond the fields are copied as the record holds them (InitRecord sets them).
  EXPECT_EQ(Compress(NewRecord()), CompressionBytes({0xFF, 0xFF}));

  fDict.FieldsDescriptor()->Clear(false);
  Add(TzvFieldType::zvtShortString, 10); // 0
  Add(TzvFieldType::zvtNullString, 10);  // 1
  Add(TzvFieldType::zvtWideString, 4);   // 2
  Add(TzvFieldType::zvtInt16);           // 3
  Add(TzvFieldType::zvtShortString, 10); // 4, stays NULL
  Engine(u"Smart");
  CompressionBytes r = NewRecord();
  for (int32_t f : {0, 1, 2, 3})
    SetNotNull(r, f);
  // The short string is empty: one byte 0. The 8-bit string "ab" with its terminator, the wide string "x" with its
  // two-byte terminator, the two bytes of the Int16.
  std::memcpy(Field(r, 1), "ab", 3);
  Field(r, 2)[0] = 'x';
  Field(r, 3)[0] = 0x34;
  Field(r, 3)[1] = 0x12;
  EXPECT_EQ(Compress(r), CompressionBytes({0xF0, 0, 'a', 'b', 0, 'x', 0, 0, 0, 0x34, 0x12}));
  EXPECT_EQ(Decompress(Compress(r)), CompressionBytes(r.begin(), r.begin() + Fields()->RecordLength()));
}

TEST_F(RecordCompressionTest, SmartLeavesNullFieldsAsInitialised) {
  Add(TzvFieldType::zvtInt64);
  Add(TzvFieldType::zvtNullString, 6);
  Engine(u"Smart");
  CompressionBytes r = NewRecord();
  SetNotNull(r, 0);
  Field(r, 0)[0] = 7;
  // Stale bytes in the NULL field are not stored; the reader gets what InitRecord gives.
  std::memcpy(Field(r, 1), "stale", 6);
  const CompressionBytes back = Decompress(Compress(r));
  CompressionBytes expected = NewRecord();
  SetNotNull(expected, 0);
  Field(expected, 0)[0] = 7;
  EXPECT_EQ(back, CompressionBytes(expected.begin(), expected.begin() + Fields()->RecordLength()));
}

// A record of every field type with values, some NULL.
class RecordCompressionRoundTripTest : public RecordCompressionTest {
protected:
  void SetUp() override {
    for (int t = 0; t <= int(TzvFieldType::zvtRefNr); ++t) {
      const auto type = TzvFieldType(t);
      const bool sized = type == TzvFieldType::zvtByteArray || type == TzvFieldType::zvtShortString ||
                         type == TzvFieldType::zvtNullString || type == TzvFieldType::zvtWideString;
      Add(type, sized ? 20 : 0);
    }
  }
  CompressionBytes Filled(std::mt19937& aRandom, bool aSomeNull) {
    CompressionBytes r = NewRecord();
    for (int32_t f = 0; f < Fields()->FieldCount(); ++f) {
      if (aSomeNull && aRandom() % 3 == 0) continue;
      SetNotNull(r, f);
      TzvFieldDescriptor* d = Fields()->FieldDescriptor(f);
      uint8_t* p = Field(r, f);
      const uint32_t chars = aRandom() % 21;
      switch (d->FieldType()) {
      case TzvFieldType::zvtShortString:
        p[0] = uint8_t(chars);
        for (uint32_t i = 0; i < chars; ++i)
          p[1 + i] = uint8_t('a' + aRandom() % 26);
        break;
      case TzvFieldType::zvtNullString:
        for (uint32_t i = 0; i < chars; ++i)
          p[i] = uint8_t('a' + aRandom() % 26);
        break;
      case TzvFieldType::zvtWideString:
        for (uint32_t i = 0; i < chars; ++i) {
          p[2 * i] = uint8_t('a' + aRandom() % 26);
          p[2 * i + 1] = uint8_t(aRandom() % 3);
        }
        break;
      default:
        for (int32_t i = 0; i < d->Length(); ++i)
          p[i] = uint8_t(aRandom() % 4 == 0 ? aRandom() : 0);
      }
    }
    return r;
  }
};

TEST_F(RecordCompressionRoundTripTest, EveryFieldTypeThroughEveryEngine) {
  struct Case {
    const char16_t* Name;
    uint8_t Type;
  };
  // Smart; zlib level 6; run-length; LZ4 levels 1 and 9.
  const Case cases[] = {{u"Smart", 0}, {u"Compressor", 6}, {u"Compressor", 10}, {u"Compressor", 11},
                        {u"Compressor", 19}};
  std::mt19937 random(55);
  for (const Case& c : cases) {
    Engine(c.Name, c.Type);
    for (int i = 0; i < 40; ++i) {
      const CompressionBytes r = Filled(random, i % 2 == 1);
      const CompressionBytes stored = Compress(r);
      const CompressionBytes original(r.begin(), r.begin() + Fields()->RecordLength());
      if (stored.empty()) {
        // Not shorter than the record: stored raw by the record engine.
        EXPECT_NE(std::u16string_view(c.Name), u"Smart");
        continue;
      }
      EXPECT_LT(stored.size(), original.size()) << c.Type;
      EXPECT_EQ(Decompress(stored), original) << std::string(c.Name, c.Name + 5) << " type " << int(c.Type);
    }
  }
}

TEST_F(RecordCompressionTest, CompressorNeedsARegisteredCompressType) {
  Add(TzvFieldType::zvtInt32);
  for (uint8_t type : {uint8_t(0), uint8_t(200)}) {
    try {
      Engine(u"Compressor", type);
      ADD_FAILURE() << "type " << int(type) << " accepted";
    } catch (const EzvCompressorRecordCompressionEngineException& e) {
      EXPECT_EQ(e.ErrorString(), u"Unknown CompressType \"" + zvIntToDecStr(type) + u"\"");
    }
  }
}

TEST_F(RecordCompressionTest, CompressorStoresARecordItCannotShrinkRaw) {
  Add(TzvFieldType::zvtByteArray, 200);
  Engine(u"Compressor", 9);
  CompressionBytes r = NewRecord();
  SetNotNull(r, 0);
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i)
    Field(r, 0)[i] = uint8_t(random());
  EXPECT_EQ(fEngine->CompressRecord(r.data(), CompressionBytes(r.size() + 4).data()), 0);
}

TEST_F(RecordCompressionTest, DamagedSmartFormsAreRefused) {
  Add(TzvFieldType::zvtShortString, 4); // 5 bytes
  Add(TzvFieldType::zvtNullString, 3);  // 4 bytes
  Add(TzvFieldType::zvtWideString, 2);  // 6 bytes
  Add(TzvFieldType::zvtInt32);
  Engine(u"Smart");
  // A good form: bitmap 0 (all stored), "ab", "xy", "q", 4 bytes.
  const CompressionBytes good = {0x00, 2, 'a', 'b', 'x', 'y', 0, 'q', 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(zvseCodeOf([&] { Decompress(good); }), 0);
  const CompressionBytes damaged[] = {
      {},                                                        // no bitmap
      {0x00},                                                    // ends before the first field
      CompressionBytes(good.begin(), good.end() - 1),                       // ends inside the Int32
      [&] { CompressionBytes b = good; b.push_back(9); return b; }(),       // a byte left over
      {0x0E, 5, 'a', 'b', 'c', 'd', 'e'},                        // short string of 5 in a field of 4
      {0x0D, 'a', 'b', 'c', 'd', 'e', 'f'},                      // 8-bit string without its end in its field
      {0x0B, 'a', 0, 'b', 0, 'c', 0, 0, 0},                      // wide string without its end in its field
      {0x0B, 'a', 0, 'b', 0},                                    // wide string cut short
      {0x0E, 200},                                               // length byte far past the form
  };
  for (size_t i = 0; i < std::size(damaged); ++i) {
    TzvString message;
    EXPECT_EQ(zvseCodeOf([&] { Decompress(damaged[i]); }, &message), zvrcIncompatibleStream) << i;
    EXPECT_EQ(message.rfind(u"Damaged compressed data: ", 0), 0u) << i;
  }
}

TEST_F(RecordCompressionTest, SmartRefusesStringsThatRunPastTheirFields) {
  Add(TzvFieldType::zvtShortString, 4);
  Add(TzvFieldType::zvtNullString, 3);
  Add(TzvFieldType::zvtWideString, 2);
  Engine(u"Smart");
  for (int32_t f = 0; f < 3; ++f) {
    CompressionBytes r = NewRecord();
    SetNotNull(r, f);
    TzvFieldDescriptor* d = Fields()->FieldDescriptor(f);
    // No terminator anywhere in the field (and a short-string length above the field).
    std::memset(Field(r, f), f == 0 ? 9 : 'z', size_t(d->Length()));
    EXPECT_EQ(zvseCodeOf([&] { Compress(r); }), zvrcInvalidParameter) << f;
  }
}

TEST_F(RecordCompressionTest, DamagedCompressorFormsAreRefused) {
  Add(TzvFieldType::zvtByteArray, 100);
  for (uint8_t type : {uint8_t(6), uint8_t(10), uint8_t(11)}) {
    Engine(u"Compressor", type);
    CompressionBytes r = NewRecord();
    const CompressionBytes stored = Compress(r);
    ASSERT_FALSE(stored.empty());
    const CompressionBytes damaged[] = {
        CompressionBytes(stored.begin(), stored.end() - 1),
        CompressionBytes(stored.size(), 0x5A),
    };
    for (size_t i = 0; i < std::size(damaged); ++i) {
      TzvString message;
      EXPECT_EQ(zvseCodeOf([&] { Decompress(damaged[i]); }, &message), zvrcIncompatibleStream)
          << int(type) << "/" << i;
      EXPECT_EQ(message.rfind(u"Damaged compressed data: ", 0), 0u) << int(type) << "/" << i;
    }
  }
}

} // namespace
