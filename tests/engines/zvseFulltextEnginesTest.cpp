// Full-text engines without a table: bit arrays over an in-memory BLOB double, the trees built from a "Fulltext"
// descriptor, the unknown-class errors of every family, the token pipelines (extractors, separators, transformers,
// string replace) pulled directly, and the field conversions with and without a code page.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvseAllEngines.h"
#include "zvseFulltextCursorEngine.h"
#include "zvseFulltextTableEngine.h"
#include "zvseFulltextTokenIndex.h"

namespace {

// The code and text of what aCall raises (code 0 when it raises nothing).
struct TFtRaised {
  TzvResult Code = 0;
  TzvString Message;
};
// Only EzvBaseException and what derives from it is caught; another exception type leaves this
// helper and fails the test. A returned Code of 0 therefore means that aCall ran to its end,
// unless something raised code 0 itself.
template <class F> TFtRaised FtRaisedBy(F&& aCall) {
  TFtRaised r;
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    r.Code = e.ErrorCode();
    r.Message = e.Message();
  }
  return r;
}

// ---- bit arrays over a BLOB double ---------------------------------------------------------------------------------

class TzvFtBlobDouble : public TzvBitArrayBlobs {
public:
  // Numbers come from a counter that is raised first, so the first BLOB is 1, and a number is not
  // handed out again after DeleteBlob. A test can thus tell a deleted array from a new one by its
  // number.
  TzvBlobNr AddBlob() override {
    Blobs[++Last] = {};
    return Last;
  }
  void DeleteBlob(TzvBlobNr aBlobNr) override {
    // A missing number is reported as 9988 throughout this class, in two ways: DeleteBlob and
    // WriteBlob throw it, GetBlobLength and ReadBlob return it. The code that calls this interface
    // has to handle both.
    if (Blobs.erase(aBlobNr) == 0) throw EzvBaseException(9988);
  }
  TzvResult GetBlobLength(TzvBlobNr aBlobNr, uint32_t& aLength) override {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) return 9988;
    aLength = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  TzvResult ReadBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream) override {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) return 9988;
    const auto& b = it->second;
    // A read past the end is shortened and still returns 0, and an offset at or beyond the size
    // writes nothing. Testing i - aOffset against aLen avoids the sum aOffset + aLen, which could
    // wrap in 32 bits.
    for (uint32_t i = aOffset; i < b.size() && i - aOffset < aLen; ++i)
      aStream->Write(&b[i], 1);
    return 0;
  }
  void WriteBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aData) override {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) throw EzvBaseException(9988);
    // Counted only once the BLOB is found. AddBlob and direct changes to Blobs don't count, so a
    // test can plant contents by hand and still expect Writes to be 0.
    ++Writes;
    auto& b = it->second;
    // A write beyond the end grows the BLOB and fills the gap with zeros; a shorter write never
    // shrinks it. The resize has to come before b.data() is taken below, because it may move the
    // buffer.
    if (b.size() < size_t{aOffset} + aLen) b.resize(size_t{aOffset} + aLen, 0);
    std::memcpy(b.data() + aOffset, aData, aLen);
  }
  // Public, so that tests can compare the stored bytes exactly and plant damaged arrays without
  // going through WriteBlob.
  std::map<TzvBlobNr, std::vector<uint8_t>> Blobs;
  TzvBlobNr Last = 0;
  int Writes = 0;
};

// Reads the bit count from the first four bytes, lowest byte first. The BLOB must hold at least
// four bytes, as nothing is checked here. Each byte is widened before its shift, so a top byte of
// 0x80 or more doesn't shift into the sign of an int.
uint32_t FtCount(const std::vector<uint8_t>& aBlob) {
  return uint32_t(aBlob[0]) | uint32_t(aBlob[1]) << 8 | uint32_t(aBlob[2]) << 16 | uint32_t(aBlob[3]) << 24;
}

TEST(FulltextBitArray, CreateNewWritesTheCountAndOnlyTheBytesUpToTheBit) {
  TzvFtBlobDouble blobs;
  const TzvBlobNr first = zvBitArrayCreateNew(blobs, 0);
  // Four bytes of count (1) followed by one byte of bits, in which bit 0 is the lowest. Bit n
  // lives in byte 4 + n / 8 under the mask 1 << (n % 8).
  EXPECT_EQ(blobs.Blobs[first], (std::vector<uint8_t>{1, 0, 0, 0, 1}));
  const TzvBlobNr last = zvBitArrayCreateNew(blobs, zvcBitArrayMaxBit);
  // The largest array is 4 bytes of count plus 65536 bytes of bits. The highest bit is the top one
  // (0x80) of the last byte, that is 65535 * 8 + 7 = 524287.
  ASSERT_EQ(blobs.Blobs[last].size(), 65540u);
  EXPECT_EQ(blobs.Blobs[last].back(), 0x80);
  EXPECT_EQ(FtCount(blobs.Blobs[last]), 1u);
  EXPECT_THROW(zvBitArrayCreateNew(blobs, zvcBitArrayMaxBit + 1), ERangeError);
  // The refused call must not leave an empty BLOB behind: the two made above are still the only
  // ones.
  EXPECT_EQ(blobs.Blobs.size(), 2u);
}

TEST(FulltextBitArray, SetBitExtendsWithZerosAndCountsClearBitDeletesTheLastBit) {
  TzvFtBlobDouble blobs;
  const TzvBlobNr a = zvBitArrayCreateNew(blobs, 3);
  // Bit 3 needs only one byte of bits. The bound makes sure that setting bit 100 below really has
  // to extend the BLOB, since that takes 17 bytes.
  ASSERT_LT(blobs.Blobs[a].size(), 16u);
  zvBitArraySetBit(blobs, a, 100);
  // For bit 100 this is 4 + 12 + 1 = 17 bytes, and the last one is 1 << 4 = 0x10.
  ASSERT_EQ(blobs.Blobs[a].size(), 4u + 100 / 8 + 1);
  EXPECT_EQ(blobs.Blobs[a].back(), 1 << (100 % 8));
  // Starts at 5 because byte 4 holds bit 3, and stops before the last byte, which holds bit 100.
  // Everything between is the gap that the extension must have zeroed.
  for (size_t i = 5; i + 1 < blobs.Blobs[a].size(); ++i)
    EXPECT_EQ(blobs.Blobs[a][i], 0) << i;
  EXPECT_EQ(FtCount(blobs.Blobs[a]), 2u);

  // A bit set twice, or cleared while not set (with a count of 2 and of 1), is a key violation; nothing changes.
  const std::vector<uint8_t> before = blobs.Blobs[a];
  EXPECT_EQ(FtRaisedBy([&] { zvBitArraySetBit(blobs, a, 100); }).Code, zvrcKeyViolation);
  // Bit 4 shares its stored byte with bit 3 but is clear, while bit 400 on the next line would be
  // in byte 54, past the end of the 17-byte BLOB. Both count as not set.
  EXPECT_EQ(FtRaisedBy([&] { zvBitArrayClearBit(blobs, a, 4); }).Code, zvrcKeyViolation);
  EXPECT_EQ(FtRaisedBy([&] { zvBitArrayClearBit(blobs, a, 400); }).Code, zvrcKeyViolation);
  EXPECT_EQ(blobs.Blobs[a], before);

  // The result tells whether the array is gone: false while other bits remain, true at the end of
  // this test when the last bit is cleared and the BLOB is deleted with it. The caller must then
  // drop the BLOB number.
  EXPECT_FALSE(zvBitArrayClearBit(blobs, a, 100));
  EXPECT_EQ(FtCount(blobs.Blobs[a]), 1u);
  // The only bit left is 3: clearing another one must not delete the array (it would lose bit 3).
  EXPECT_EQ(FtRaisedBy([&] { zvBitArrayClearBit(blobs, a, 100); }).Code, zvrcKeyViolation);
  // Bit 2 is in the same byte as the remaining bit 3. A count of 1 alone is no proof that the bit
  // asked for is the one left; the bit itself has to be tested.
  EXPECT_EQ(FtRaisedBy([&] { zvBitArrayClearBit(blobs, a, 2); }).Code, zvrcKeyViolation);
  ASSERT_EQ(blobs.Blobs.count(a), 1u);
  EXPECT_TRUE(zvBitArrayClearBit(blobs, a, 3));
  EXPECT_EQ(blobs.Blobs.count(a), 0u);
  // A missing BLOB is a failing BLOB call.
  EXPECT_EQ(FtRaisedBy([&] { zvBitArraySetBit(blobs, a, 3); }).Code, zvrcKeyViolation);
}

TEST(FulltextBitArray, DamagedArraysAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    // Planted as the whole contents of the BLOB. The last case is one byte over the 65540 of the
    // largest array.
    std::vector<uint8_t> blob;
  } cases[] = {
      {"empty", {}},
      {"shorter than the count", {1, 0, 0}},
      {"count only", {1, 0, 0, 0}},
      {"count of zero", {0, 0, 0, 0, 0xFF}},
      {"longer than any array", std::vector<uint8_t>(65541, 0x01)},
  };
  for (const Case& c : cases) {
    TzvFtBlobDouble blobs;
    const TzvBlobNr a = blobs.AddBlob();
    blobs.Blobs[a] = c.blob;
    EXPECT_EQ(FtRaisedBy([&] { zvBitArraySetBit(blobs, a, 9); }).Code, zvrcKeyViolation) << c.what;
    // Bit 0 is really set in the last two cases (0xFF and 0x01), so there the refusal can only
    // come from the check of the array and not from a clear bit.
    EXPECT_EQ(FtRaisedBy([&] { zvBitArrayClearBit(blobs, a, 0); }).Code, zvrcKeyViolation) << c.what;
    EXPECT_EQ(blobs.Writes, 0) << c.what;
    EXPECT_EQ(blobs.Blobs[a], c.blob) << c.what;
  }
}

// ---- a table layout with a full-text descriptor --------------------------------------------------------------------

enum : int32_t { kFtID, kFtShort, kFtNull, kFtWide, kFtMemo, kFtNum, kFtShort2 };

// A test source handing out given tokens (to see which objects a filter passes on).
class TzvFtListSource : public TzvBaseTokenSourceCursorEngine {
public:
  TzvFtListSource() : TzvBaseTokenSourceCursorEngine(nullptr) {}
  void Reset() override { Next = 0; }
  // Hands out the very objects in Tokens, not copies, so a test can compare addresses. The end is
  // a null token, and Reset starts over with the same objects.
  TzvTokenRef NextToken() override { return Next < Tokens.size() ? Tokens[Next++] : nullptr; }
  std::vector<TzvTokenRef> Tokens;
  size_t Next = 0;
};

// Plain values of a token, so that expected lists can be written as literals in the order text,
// distance, field. The defaulted comparison covers all three.
struct TFtTok {
  std::u16string text;
  int32_t distance;
  int16_t field;
  bool operator==(const TFtTok&) const = default;
};
// GoogleTest prints failed comparisons with this, for example cd/3/0 for the text "cd" at distance
// 3 from field 0.
std::ostream& operator<<(std::ostream& aOut, const TFtTok& aTok) {
  return aOut << zvStringToUtf8(aTok.text) << "/" << aTok.distance << "/" << aTok.field;
}

// Resets first, so a source that was already read gives its tokens from the beginning, then reads
// up to the null token. The values are copied, so the result doesn't depend on the engines staying
// alive.
std::vector<TFtTok> FtPull(TzvBaseTokenSourceCursorEngine* aSource) {
  std::vector<TFtTok> r;
  aSource->Reset();
  while (TzvTokenRef t = aSource->NextToken())
    r.push_back({t->Text(), t->GetDistance(), t->GetField()});
  return r;
}

// A data dictionary with one full-text index and one record buffer. A test first adds extractors,
// filters and token indexes to Index, then calls Build, then fills Record and reads it with
// Tokens. Engines are made from the descriptors as they are during Build, so the tests build again
// after changing a descriptor, whereas record contents can change between two calls of Tokens.
class FulltextPipeline : public ::testing::Test {
protected:
  // Registration is shared by all tests of the suite. A test that unregisters a class must
  // register it again, or later tests can't build their engines.
  static void SetUpTestSuite() { zvseRegisterAllEngines(); }
  static void TearDownTestSuite() { zvseUnregisterAllEngines(); }
  void SetUp() override {
    Fields = Dict.FieldsDescriptor();
    // The order of these calls must match the kFt constants above, which are used as field
    // numbers: kFtShort is 1 because Short is added second. A new field needs its constant at the
    // same place.
    Fields->AddField(u"ID", u"", TzvFieldType::zvtWord32, 0, 0, false);
    Fields->AddField(u"Short", u"", TzvFieldType::zvtShortString, 10, 0, false);
    Fields->AddField(u"Nul", u"", TzvFieldType::zvtNullString, 10, 0, false);
    Fields->AddField(u"Wide", u"", TzvFieldType::zvtWideString, 10, 0, false);
    Fields->AddField(u"Memo", u"", TzvFieldType::zvtBlobMemo, 0, 0, false);
    Fields->AddField(u"Num", u"", TzvFieldType::zvtInt32, 0, 0, false);
    Fields->AddField(u"Short2", u"", TzvFieldType::zvtShortString, 10, 0, false);
    Fields->UpdateSetupAndOffsets();
    static_cast<TzvCompKeyDescriptor*>(Dict.IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    Fulltext = static_cast<TzvFulltextDescriptor*>(
        Dict.CustomDescsDescriptor()->AddCustom(u"Fulltext", &TzvFulltextDescriptor::zvClassInfo));
    Index = Fulltext->AddFulltextIndex(u"Words");
    // Sized only after UpdateSetupAndOffsets above, with eight spare bytes. InitRecord then leaves
    // the fields NULL, which is why the Set helpers below also clear the NULL flag.
    Record.assign(static_cast<size_t>(Fields->RecordLength()) + 8, 0);
    Fields->InitRecord(Record.data());
  }
  void TearDown() override {
    // The cursor goes first because it was created from the table engine. Both are freed here,
    // while Dict and its descriptors still exist.
    zvFreeAndNil(Cursor);
    zvFreeAndNil(Table);
  }
  // The engines for the descriptor as it stands.
  void Build() {
    // The old pair is freed before anything new is made. If creating the table engine throws,
    // Table isn't assigned; if creating the cursor throws, the new Table stays and is freed by the
    // next Build or by TearDown. Tests rely on this when they expect Build to fail.
    zvFreeAndNil(Cursor);
    zvFreeAndNil(Table);
    Table = TzvBaseFulltextTableEngine::CreateFor(Fulltext, {}, nullptr, nullptr);
    Cursor = TzvBaseFulltextCursorEngine::CreateFor(Table, nullptr);
  }
  // Unchecked cast, like the one in C below: both are usable only after a successful Build.
  TzvFulltextTableEngine* T() { return static_cast<TzvFulltextTableEngine*>(Table); }
  TzvFulltextIndexCursorEngine* C() { return static_cast<TzvFulltextCursorEngine*>(Cursor)->FulltextIndex(0); }
  // The tokens the index-level filter hub gives for the current record.
  std::vector<TFtTok> Tokens() {
    // The index -1 addresses the hub rather than a single member. The extractor hub must get the
    // record before the pull, because the filter hub read on the next line draws its tokens from
    // it.
    C()->TokenExtractorNew(-1)->Initialize(Record.data(), TzvRecID{1, 1}, false);
    return FtPull(C()->TokenFilterNew(-1));
  }
  // Stores a length byte followed by the characters. aLengthByte replaces the true length to plant
  // a false one; -1 means the size of aBytes. At most Length() - 1 characters are copied, since
  // the first byte is taken by the length.
  void SetShort(int32_t aField, const std::string& aBytes, int aLengthByte = -1) {
    uint8_t* p = Record.data() + Fields->FieldDescriptor(aField)->Offset();
    std::memset(p, 0, static_cast<size_t>(Fields->FieldDescriptor(aField)->Length()));
    p[0] = static_cast<uint8_t>(aLengthByte >= 0 ? aLengthByte : static_cast<int>(aBytes.size()));
    std::memcpy(p + 1, aBytes.data(), std::min<size_t>(aBytes.size(), Fields->FieldDescriptor(aField)->Length() - 1));
    Fields->SetRecordFieldNull(aField, Record.data(), false);
  }
  // Copies the bytes as they are, without a bound: aSize must not exceed the Length() of the
  // field, or the next fields are overwritten. The rest of the field is zeroed, so shorter text
  // ends up terminated.
  void SetRaw(int32_t aField, const void* aBytes, size_t aSize) {
    uint8_t* p = Record.data() + Fields->FieldDescriptor(aField)->Offset();
    std::memset(p, 0, static_cast<size_t>(Fields->FieldDescriptor(aField)->Length()));
    std::memcpy(p, aBytes, aSize);
    Fields->SetRecordFieldNull(aField, Record.data(), false);
  }
  void SetWide(int32_t aField, const std::u16string& aText) {
    // The bound is in bytes, two for each unit. Text that fills the field completely is left
    // without a terminator.
    SetRaw(aField, aText.data(), std::min<size_t>(aText.size() * 2, Fields->FieldDescriptor(aField)->Length()));
  }
  TzvBaseTokenExtractorDescriptor* Extract(int32_t aField, const TzvString& aName) {
    return Index->TokenExtractorHub()->AddFieldTokenExtractor(aField, aName);
  }
  // The cast is right because the hub is asked for exactly the class D; name only the label of the
  // filter.
  template <class D> D* AddFilter(TzvTokenFilterHubDescriptor* aHub, const TzvString& aName) {
    return static_cast<D*>(aHub->AddTokenFilter(aName, &D::zvClassInfo));
  }

  TzvDataDictionary Dict;
  TzvFieldsDescriptor* Fields = nullptr;
  TzvFulltextDescriptor* Fulltext = nullptr;
  TzvFulltextIndexDescriptor* Index = nullptr;
  std::vector<uint8_t> Record;
  TzvBaseFulltextTableEngine* Table = nullptr;
  TzvBaseFulltextCursorEngine* Cursor = nullptr;
};

TEST_F(FulltextPipeline, TreesAreBuiltInOrderWithFilterHubsOnlyWhereFiltersAre) {
  Extract(kFtShort, u"A");
  TzvBaseTokenExtractorDescriptor* b = Extract(kFtWide, u"B");
  b->TokenFilterHub()->AddTokenFilter(u"Blank");
  // Left without a filter, while the second token index gets one. The two differ below in where
  // they read their tokens.
  Index->TokenIndexHub()->AddTokenIndex(u"Bits");
  auto* plain = static_cast<TzvBitArrayTokenIndexDescriptor*>(Index->TokenIndexHub()->AddTokenIndex(u"Plain"));
  plain->AddTokenFilter(u"Blank");
  Build();
  TzvFulltextIndexTableEngine* index = T()->FulltextIndex(0);
  ASSERT_EQ(T()->FulltextIndexCount(), 1);
  EXPECT_EQ(index->FulltextIndexDescriptor(), Index);
  // The index-level filter hub exists though empty.
  ASSERT_NE(index->TokenFilterHub(), nullptr);
  EXPECT_EQ(index->TokenFilterCount(), 0);
  ASSERT_EQ(index->TokenExtractorCount(), 2);
  EXPECT_EQ(index->TokenExtractor(-1), index->TokenExtractorHub());
  EXPECT_EQ(index->TokenExtractor(0)->TokenFilterHub(), nullptr);
  ASSERT_NE(index->TokenExtractor(1)->TokenFilterHub(), nullptr);
  EXPECT_EQ(index->TokenExtractor(1)->TokenFilterHub()->TokenFilterCount(), 1);
  EXPECT_EQ(index->TokenExtractor(1)->TokenExtractorDescriptor(), b);
  ASSERT_EQ(index->TokenIndexCount(), 2);
  EXPECT_EQ(index->TokenIndex(0)->TokenFilterHub(), nullptr);
  ASSERT_NE(index->TokenIndex(1)->TokenFilterHub(), nullptr);
  EXPECT_THROW(index->TokenIndex(2), ERangeError);
  // The cursor side mirrors it; a token index without filters reads the index's hubs, one with filters its own.
  TzvTokenIndexHubCursorEngine* hub = C()->TokenIndexHub();
  ASSERT_EQ(hub->TokenIndexCount(), 2);
  EXPECT_EQ(hub->TokenIndex(0)->TokenSourceNew(), C()->TokenFilterNew(-1));
  EXPECT_EQ(hub->TokenIndex(0)->TokenSourceOld(), C()->TokenFilterOld(-1));
  EXPECT_EQ(hub->TokenIndex(0)->TokenFilterCount(), 0);
  EXPECT_EQ(hub->TokenIndex(1)->TokenFilterCount(), 1);
  // The second token index has its own hub, chained behind the index-level one: tokens pass the
  // extractor hub, then the index-level filters, then the filter added to this token index.
  EXPECT_NE(hub->TokenIndex(1)->TokenSourceNew(), C()->TokenFilterNew(-1));
  EXPECT_EQ(hub->TokenIndex(1)->TokenFilterNew(0)->TokenSource(), C()->TokenFilterNew(-1));
  EXPECT_NE(C()->TokenExtractorOld(-1), C()->TokenExtractorNew(-1));
}

TEST_F(FulltextPipeline, AnUnregisteredClassNamesItsFamily) {
  // One extractor, filter, token index and storage handler, so that Build needs an engine of each
  // family listed below and trips over whichever class is missing.
  Extract(kFtShort, u"A");
  Index->AddTokenFilter(u"Blank");
  auto* bits = static_cast<TzvBitArrayTokenIndexDescriptor*>(Index->TokenIndexHub()->AddTokenIndex(u"Bits"));
  bits->AddBitArrayStorageHandler();
  Build();
  struct Case {
    TzvClassRef missing;
    const char16_t* text;
  } cases[] = {
      {&TzvFulltextIndexTableEngine::zvClassInfo, u"Unknown FulltextIndex engine: \"TzvFulltextIndexTableEngine\""},
      {&TzvFieldTokenExtractorTableEngine::zvClassInfo,
       u"Unknown TokenExtractor engine: \"TzvFieldTokenExtractorTableEngine\""},
      {&TzvWideCharSeparatorTokenFilterTableEngine::zvClassInfo,
       u"Unknown TokenFilter engine: \"TzvWideCharSeparatorTokenFilterTableEngine\""},
      {&TzvBitArrayTokenIndexTableEngine::zvClassInfo,
       u"Unknown TokenIndex engine: \"TzvBitArrayTokenIndexTableEngine\""},
      {&TzvSimpleBitArrayStorageHandlerTableEngine::zvClassInfo,
       u"Unknown BitArrayStorageHandler engine: \"TzvSimpleBitArrayStorageHandlerTableEngine\""},
      {&TzvFulltextCursorEngine::zvClassInfo, u"Unknown Fulltext engine: \"TzvFulltextCursorEngine\""},
      {&TzvFulltextIndexCursorEngine::zvClassInfo,
       u"Unknown FulltextIndex engine: \"TzvFulltextIndexCursorEngine\""},
      {&TzvFieldTokenExtractorCursorEngine::zvClassInfo,
       u"Unknown TokenExtractor engine: \"TzvFieldTokenExtractorCursorEngine\""},
      {&TzvWideCharSeparatorTokenFilterCursorEngine::zvClassInfo,
       u"Unknown TokenFilter engine: \"TzvWideCharSeparatorTokenFilterCursorEngine\""},
      {&TzvBitArrayTokenIndexCursorEngine::zvClassInfo,
       u"Unknown TokenIndex engine: \"TzvBitArrayTokenIndexCursorEngine\""},
  };
  for (const Case& c : cases) {
    TzvBaseRegisterableEngine::UnregisterEngine(c.missing);
    TFtRaised r;
    // Caught here so that the class is registered again before the checks. For the cursor classes
    // the table engine is built first and the failure comes from the second half of Build.
    try {
      Build();
    } catch (const EzvBaseException& e) {
      r = {e.ErrorCode(), e.Message()};
    }
    TzvBaseRegisterableEngine::RegisterEngine(c.missing);
    EXPECT_EQ(r.Code, zvrcSubEngineNotSupported) << zvStringToUtf8(c.text);
    EXPECT_NE(r.Message.find(c.text), TzvString::npos) << zvStringToUtf8(r.Message);
  }
  // Shows that each class taken out in the loop was put back properly.
  EXPECT_NO_THROW(Build());
}

TEST_F(FulltextPipeline, TokensOfSeparatorsAndExtractors) {
  Extract(kFtShort, u"A");
  // The second extractor splits at commas itself: its tokens come out of its own filter with field 0 and carry
  // the extractor's position 1 all the same.
  AddFilter<TzvWideCharSeparatorTokenFilterDescriptor>(Extract(kFtShort2, u"B")->TokenFilterHub(), u"Comma")
      ->SetSeparatorChar(u',');
  auto* blank = AddFilter<TzvWideCharSeparatorTokenFilterDescriptor>(Index->TokenFilterHub(), u"Blank");
  struct Case {
    const char* what;
    std::string a, b;
    int32_t separatorDistance;
    // A run of separators counts once: "ab  cd" with distance 3 gives cd 3 and not 6, and with 0
    // it still gives 1. A leading separator counts too, so " ab" starts at 3. In the last case the
    // comma filter turns "y z,w" into "y z" and "w", then the index-level filter splits the first.
    std::vector<TFtTok> tokens;
  } cases[] = {
      {"no separator", "word", "", 1, {{u"word", 0, 0}}},
      {"two blanks", "ab  cd", "", 0, {{u"ab", 0, 0}, {u"cd", 1, 0}}},
      {"distance 3", "ab  cd", "", 3, {{u"ab", 0, 0}, {u"cd", 3, 0}}},
      {"leading blank", " ab", "", 3, {{u"ab", 3, 0}}},
      {"blanks only", "   ", "", 1, {}},
      {"second field", "x", "y z,w", 1, {{u"x", 0, 0}, {u"y", 0, 1}, {u"z", 1, 1}, {u"w", 1, 1}}},
  };
  for (const Case& c : cases) {
    blank->SetSeparatorDistance(c.separatorDistance);
    Build();
    // Makes both fields NULL again, so nothing is left from the case before. An empty string in
    // the table means that its field stays NULL.
    Fields->InitRecord(Record.data());
    if (!c.a.empty()) SetShort(kFtShort, c.a);
    if (!c.b.empty()) SetShort(kFtShort2, c.b);
    EXPECT_EQ(Tokens(), c.tokens) << c.what;
    // A second read of the same record gives the same tokens (every consumer resets first).
    EXPECT_EQ(Tokens(), c.tokens) << c.what;
  }
}

TEST_F(FulltextPipeline, UnchangedTokensAreTheSameObjects) {
  Index->AddTokenFilter(u"Blank");
  auto* replace = AddFilter<TzvStringReplaceTokenFilterDescriptor>(Index->TokenFilterHub(), u"Replace");
  replace->AddItem(u"zz", u"q", TzvStringReplaceKind::srkAll, false);
  Build();
  TzvFtListSource source;
  // One token for each path: without blank or match, empty, split in two, and changed by the
  // replacement. source keeps these objects alive, so an equal address below really means the same
  // object.
  source.Tokens = {zvCreateToken(u"plain", 0, 0), zvCreateToken(u"", 2, 0), zvCreateToken(u"two words", 0, 1),
                   zvCreateToken(u"azzb", 0, 0)};
  // Built straight from the table-side hub with the list as its source, without a cursor engine.
  // Nothing in the fixture holds this hub, hence the Free at the end.
  TzvBaseTokenFilterCursorEngine* hub =
      TzvBaseTokenFilterCursorEngine::CreateFor(nullptr, nullptr, T()->FulltextIndex(0)->TokenFilterHub(), &source);
  hub->Reset();
  TzvTokenRef t = hub->NextToken();
  EXPECT_EQ(t.Get(), source.Tokens[0].Get());
  t = hub->NextToken();
  EXPECT_EQ(t.Get(), source.Tokens[1].Get()); // an empty token passes unchanged
  t = hub->NextToken();
  EXPECT_EQ(t->Text(), u"two");
  // Tokens made by splitting are new objects, but they keep the field of the token they came from.
  EXPECT_EQ(t->GetField(), 1);
  t = hub->NextToken();
  EXPECT_EQ(t->Text(), u"words");
  t = hub->NextToken();
  EXPECT_EQ(t->Text(), u"aqb");
  EXPECT_FALSE(hub->NextToken());
  hub->Free();
}

TEST_F(FulltextPipeline, ExtractorsGiveNoTokenForNullEmptyUnsupportedOrMissingBlobs) {
  Extract(kFtShort, u"S");
  Extract(kFtWide, u"W");
  Extract(kFtMemo, u"M");
  Extract(kFtNum, u"N");
  Build();
  EXPECT_EQ(Tokens(), std::vector<TFtTok>{}); // all NULL
  // From here the fields are no longer NULL: empty strings, BLOB number 0 and an Int32 with a
  // value must all give no token either.
  SetShort(kFtShort, "");
  SetWide(kFtWide, u"");
  const int64_t noBlob = 0;
  SetRaw(kFtMemo, &noBlob, sizeof noBlob);
  const int32_t number = 42;
  SetRaw(kFtNum, &number, sizeof number);
  EXPECT_EQ(Tokens(), std::vector<TFtTok>{});
  // A BLOB needs the cursor to be read; without one the field gives nothing.
  const int64_t blob = 7;
  SetRaw(kFtMemo, &blob, sizeof blob);
  SetWide(kFtWide, u"w");
  // The 1 is the position of the extractor (W was added second), not the field number, as kFtWide
  // is 3. The extractors that give nothing still keep their positions.
  EXPECT_EQ(Tokens(), (std::vector<TFtTok>{{u"w", 0, 1}}));
}

TEST_F(FulltextPipeline, FieldTextConversionByCodePageAndBoundedByTheField) {
  // Only Short and Nul get a code page. Short2 has none, so the same bytes written to Short and
  // Short2 show both conversions side by side.
  Fields->FieldDescriptor(kFtShort)->AddLocaleDescriptor()->SetOverrideStorageCodepage(1250);
  Fields->FieldDescriptor(kFtNull)->AddLocaleDescriptor()->SetOverrideStorageCodepage(1250);
  Extract(kFtShort, u"S");
  Extract(kFtNull, u"N");
  Extract(kFtWide, u"W");
  Extract(kFtShort2, u"T");
  Build();
  EXPECT_EQ(static_cast<TzvFieldTokenExtractorCursorEngine*>(C()->TokenExtractorNew(0))->Codepage(), 1250);
  EXPECT_EQ(static_cast<TzvFieldTokenExtractorCursorEngine*>(C()->TokenExtractorNew(3))->Codepage(), 0);
  // 0x8A is S with caron in code page 1250; without a code page it is the unit 0x008A.
  SetShort(kFtShort, "\x8A" "a");
  SetShort(kFtShort2, "\x8A" "a");
  // The characters after the embedded zero must not turn up in the token; the wide string below
  // checks the same with "cd".
  const char nul[] = "\x8A" "b\0zz";
  SetRaw(kFtNull, nul, sizeof nul);
  const char16_t wide[] = u"ab\0cd";
  SetRaw(kFtWide, wide, sizeof wide);
  EXPECT_EQ(Tokens(), (std::vector<TFtTok>{{u"\u0160a", 0, 0},
                                           {u"\u0160b", 0, 1},
                                           {u"ab", 0, 2},
                                           {u"\u008Aa", 0, 3}}));
  // Hostile record bytes: a length byte beyond the field, strings without their terminator.
  SetShort(kFtShort2, "0123456789", 200);
  // Eleven bytes fill the field of declared length 10 including the place of its terminator.
  // Reading must stop at the end of the field and return all eleven; the wide field below does the
  // same with 11 units in 22 bytes.
  SetRaw(kFtNull, "ABCDEFGHIJK", 11);
  const std::u16string full(11, u'x');
  SetRaw(kFtWide, full.data(), 22);
  const std::vector<TFtTok> got = Tokens();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].text, u"ABCDEFGHIJK");
  EXPECT_EQ(got[2].text, full);
  // The length byte said 200, but the text is cut to the 10 characters that the field can hold.
  EXPECT_EQ(got[3].text, u"0123456789");
}

TEST_F(FulltextPipeline, TransformerFiltersFollowTheirLocaleAndFlags) {
  Extract(kFtWide, u"W");
  struct Case {
    TzvClassRef filter;
    uint32_t locale;
    std::u16string in, out;
  } cases[] = {
      {&TzvUppercaseLocaleMappingTokenFilterDescriptor::zvClassInfo, 0x041F, u"i", u"\u0130"},
      {&TzvUppercaseLocaleMappingTokenFilterDescriptor::zvClassInfo, 0x0409, u"i", u"I"},
      {&TzvLowercaseLocaleMappingTokenFilterDescriptor::zvClassInfo, 0x0409, u"ABc", u"abc"},
      {&TzvPreComposeFoldStringTokenFilterDescriptor::zvClassInfo, 0, u"e\u0301", u"\u00E9"},
      {&TzvDecomposeFoldStringTokenFilterDescriptor::zvClassInfo, 0, u"\u00E9", u"e\u0301"},
  };
  for (const Case& c : cases) {
    // Leaves exactly one filter for each case; otherwise the transformers would work on each
    // other's results.
    Index->TokenFilterHub()->ClearTokenFilter();
    TzvBaseTokenFilterDescriptor* f = Index->TokenFilterHub()->AddTokenFilter(u"F", c.filter);
    // 0 in the table means that the filter gets no locale descriptor at all.
    if (c.locale != 0) f->AddLocaleDescriptor()->SetLocale(c.locale);
    Build();
    SetWide(kFtWide, c.in);
    EXPECT_EQ(Tokens(), (std::vector<TFtTok>{{c.out, 0, 0}})) << zvStringToUtf8(c.in);
  }
  // Flags the fold transformer refuses fail the cursor's creation with its code.
  Index->TokenFilterHub()->ClearTokenFilter();
  AddFilter<TzvCustomFoldStringTokenFilterDescriptor>(Index->TokenFilterHub(), u"Both")->SetFlags(0x60);
  EXPECT_EQ(FtRaisedBy([&] { Build(); }).Code, zvrcCapabilityNotSupported);
}

TEST_F(FulltextPipeline, StringReplaceKinds) {
  using K = TzvStringReplaceKind;
  struct Case {
    const char* what;
    std::vector<TzvStringReplaceTokenFilterItem> items;
    std::u16string in, out;
  } cases[] = {
      {"whole, exact", {{u"cat", u"dog", K::srkWhole, false}}, u"cat", u"dog"},
      {"whole, exact, other case", {{u"cat", u"dog", K::srkWhole, false}}, u"Cat", u"Cat"},
      {"whole, A to Z ignored", {{u"cat", u"dog", K::srkWhole, true}}, u"CaT", u"dog"},
      {"whole, only A to Z", {{u"\u00E4", u"a", K::srkWhole, true}}, u"\u00C4", u"\u00C4"},
      {"whole, part", {{u"cat", u"dog", K::srkWhole, false}}, u"cats", u"cats"},
      {"one", {{u"a", u"x", K::srkOne, false}}, u"banana", u"bxnana"},
      {"all", {{u"a", u"x", K::srkAll, false}}, u"banana", u"bxnxnx"},
      {"all, system case", {{u"\u00E4", u"ae", K::srkAll, true}}, u"\u00C4rger", u"aerger"},
      {"to empty", {{u"x", u"", K::srkAll, false}}, u"xx", u""},
      {"in order", {{u"a", u"b", K::srkAll, false}, {u"b", u"c", K::srkAll, false}}, u"ab", u"cc"},
  };
  // Apply is static and works on plain strings, so this test needs neither Build nor a record.
  for (const Case& c : cases)
    EXPECT_EQ(TzvStringReplaceTokenFilterCursorEngine::Apply(c.items, c.in), c.out) << c.what;
}

} // namespace

